vlm_fuzz(ini_reader SOURCES ${PROJECT_SOURCE_DIR}/fuzz/ini_reader.cpp LIBS vlm_core)
vlm_fuzz(legacy_registry SOURCES ${PROJECT_SOURCE_DIR}/fuzz/legacy_registry.cpp LIBS vlm_platform_shell)
