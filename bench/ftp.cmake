# Uploading 50 MB in 10 files to a local FTP server (pyftpdlib) with our client against curl -T
# of the same files to the same server.
add_executable(bench_ftp ${CMAKE_CURRENT_SOURCE_DIR}/ftp.cpp)
target_link_libraries(bench_ftp PRIVATE vlm_platform_ftp benchmark::benchmark)
target_compile_definitions(bench_ftp PRIVATE VLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
