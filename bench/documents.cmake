# Document assembly of a 50-page run against the PDF writer alone and against copying the page
# files: what loading each page costs on top of embedding it.
add_executable(bench_documents ${CMAKE_CURRENT_SOURCE_DIR}/documents.cpp)
target_link_libraries(bench_documents PRIVATE vlm_actions vlm_bench_pages benchmark::benchmark)
target_compile_definitions(bench_documents PRIVATE VLM_BINARY_DIR="${PROJECT_BINARY_DIR}")
