# TIFF writing and reading of A4 pages against libtiff doing the same job in the same run.
find_package(TIFF REQUIRED)
add_executable(bench_tiff ${CMAKE_CURRENT_LIST_DIR}/tiff.cpp)
target_link_libraries(bench_tiff PRIVATE vlm_bench_pages TIFF::TIFF benchmark::benchmark)
