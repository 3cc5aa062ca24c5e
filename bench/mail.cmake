# Sending a 3-attachment message of 30 MB to a local SMTP server (aiosmtpd) against curl sending
# the same message file to the same server, and base64 against OpenSSL's EVP_EncodeBlock.
add_executable(bench_mail ${CMAKE_CURRENT_SOURCE_DIR}/mail.cpp)
target_link_libraries(bench_mail PRIVATE vlm_platform_mail benchmark::benchmark)
target_compile_definitions(bench_mail PRIVATE VLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
