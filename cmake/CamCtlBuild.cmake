# Compiler settings shared by every target of the project.

if(CAMCTL_SANITIZE)
  add_compile_options(-fsanitize=${CAMCTL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CAMCTL_SANITIZE})
  if(CAMCTL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ThreadSanitizer does not model atomic_thread_fence, and GCC says so for each one. The fences
    # of the slot records' sequence lock order the frame's bytes against other processes (and the
    # processor's streamed stores), which ThreadSanitizer does not see anyway.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Warnings for the project's own code (not for third-party sources built alongside).
function(camctl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(CAMCTL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A library of the project: warnings on, and the include folder of its own public headers.
#   camctl_library(NAME <target> TYPE SHARED|STATIC|OBJECT SOURCES ... [INCLUDE <dir>...]
#                  [DEFINE <macro>] [OUTPUT_NAME <name>])
function(camctl_library)
  cmake_parse_arguments(ARG "" "NAME;TYPE;DEFINE;OUTPUT_NAME" "SOURCES;INCLUDE" ${ARGN})
  add_library(${ARG_NAME} ${ARG_TYPE} ${ARG_SOURCES})
  camctl_warnings(${ARG_NAME})
  foreach(dir IN LISTS ARG_INCLUDE)
    target_include_directories(${ARG_NAME} PUBLIC $<BUILD_INTERFACE:${dir}>)
  endforeach()
  target_include_directories(${ARG_NAME} PUBLIC $<INSTALL_INTERFACE:${CAMCTL_INSTALL_INCLUDEDIR}>)
  if(ARG_DEFINE)
    target_compile_definitions(${ARG_NAME} PRIVATE ${ARG_DEFINE})
  endif()
  if(ARG_OUTPUT_NAME)
    set_target_properties(${ARG_NAME} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  if(ARG_TYPE STREQUAL "SHARED")
    set_target_properties(${ARG_NAME} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endfunction()

if(WIN32)
  # Self-contained programs and DLLs: no MinGW runtime DLLs to ship beside them.
  add_link_options(-static-libgcc -static-libstdc++)
endif()
