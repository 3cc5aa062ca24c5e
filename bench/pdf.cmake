# The PDF writer against copying the page files, libtiff's tiff2pdf and img2pdf (whole processes
# against bench_make_pdf, a whole process of ours), and the cost of a lossless colour page
# against writing its LZW page file with libtiff.
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
add_executable(bench_make_pdf ${CMAKE_CURRENT_LIST_DIR}/support/make_pdf.cpp)
target_link_libraries(bench_make_pdf PRIVATE vlm_platform_pdf)
add_executable(bench_pdf ${CMAKE_CURRENT_LIST_DIR}/pdf.cpp)
target_link_libraries(bench_pdf PRIVATE vlm_platform_pdf vlm_bench_pages TIFF::TIFF JPEG::JPEG
  benchmark::benchmark)
target_compile_definitions(bench_pdf PRIVATE VLM_MAKE_PDF="$<TARGET_FILE:bench_make_pdf>")
add_dependencies(bench_pdf bench_make_pdf)
