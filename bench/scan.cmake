find_package(TIFF REQUIRED)
add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/scan.cpp)
target_link_libraries(bench_scan PRIVATE vlm_scan vlm_platform_scanner vlm_bench_pages
  benchmark::benchmark TIFF::TIFF)
