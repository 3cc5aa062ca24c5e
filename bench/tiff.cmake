# TIFF writing and reading of A4 pages against libtiff doing the same job in the same run.
find_package(TIFF REQUIRED)
add_executable(bench_tiff
  ${CMAKE_CURRENT_SOURCE_DIR}/tiff.cpp
  ${PROJECT_SOURCE_DIR}/tests/imaging/tiff_test_support.cpp
  ${PROJECT_SOURCE_DIR}/tests/imaging/imaging_test_support.cpp)
target_link_libraries(bench_tiff PRIVATE vlm_imaging TIFF::TIFF benchmark::benchmark)
