# The PDF writer against copying the page files, libtiff's tiff2pdf and img2pdf, and the cost of a
# lossless colour page against writing its LZW page file with libtiff.
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
add_executable(bench_pdf ${CMAKE_CURRENT_SOURCE_DIR}/pdf.cpp)
target_link_libraries(bench_pdf PRIVATE vlm_platform_pdf vlm_imaging TIFF::TIFF JPEG::JPEG benchmark::benchmark)
target_compile_definitions(bench_pdf PRIVATE VLM_BINARY_DIR="${PROJECT_BINARY_DIR}")
