vlm_fuzz(line_replies SOURCES ${PROJECT_SOURCE_DIR}/fuzz/line_replies.cpp LIBS vlm_platform_net)
