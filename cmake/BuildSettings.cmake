# Compiler settings and output folders that every target shares.

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE Release)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g1 -fno-omit-frame-pointer")

# The libraries lie side by side and find each other there, in the build tree and once installed.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN")

add_compile_options(-Wall -Wextra -Wformat=2 -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -fno-plt)
if(TRAMLINE_WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
endif()

if(TRAMLINE_SANITIZER)
    add_compile_options(-fsanitize=${TRAMLINE_SANITIZER} -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${TRAMLINE_SANITIZER})
endif()

# For every test and example that CTest runs.
set(TRAMLINE_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
