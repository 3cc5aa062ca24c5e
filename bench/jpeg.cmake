find_package(JPEG REQUIRED)
add_executable(bench_jpeg ${CMAKE_CURRENT_LIST_DIR}/jpeg.cpp)
target_link_libraries(bench_jpeg PRIVATE vlm_imaging benchmark::benchmark JPEG::JPEG)
