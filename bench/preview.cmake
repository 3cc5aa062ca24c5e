find_package(Qt6 REQUIRED COMPONENTS Gui)
add_executable(bench_preview ${CMAKE_CURRENT_LIST_DIR}/preview.cpp)
target_link_libraries(bench_preview PRIVATE vlm_scan vlm_bench_pages Qt6::Gui benchmark::benchmark)
