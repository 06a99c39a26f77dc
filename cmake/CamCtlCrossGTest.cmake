# GoogleTest for a cross build: built from the sources the distribution ships (Debian's
# googletest package) with the cross compiler. Nothing is downloaded. Provides the targets
# GTest::gtest, GTest::gmock and GTest::gtest_main that find_package(GTest) gives natively.

set(CAMCTL_GOOGLETEST_DIR "" CACHE PATH "GoogleTest source tree (holding googletest/ and googlemock/)")

if(NOT CAMCTL_GOOGLETEST_DIR)
  set(_camctl_gtest_candidates /usr/src/googletest)
  # Wherever the package manager put them on this machine.
  find_program(CAMCTL_DPKG_QUERY dpkg-query)
  if(CAMCTL_DPKG_QUERY)
    execute_process(COMMAND ${CAMCTL_DPKG_QUERY} -L googletest
                    OUTPUT_VARIABLE _camctl_gtest_files ERROR_QUIET RESULT_VARIABLE _camctl_dpkg_result)
    if(_camctl_dpkg_result EQUAL 0)
      string(REGEX MATCH "[^\n]*/googletest/src/gtest-all\\.cc" _camctl_gtest_all "${_camctl_gtest_files}")
      if(_camctl_gtest_all)
        string(REGEX REPLACE "/googletest/src/gtest-all\\.cc$" "" _camctl_dpkg_dir "${_camctl_gtest_all}")
        list(APPEND _camctl_gtest_candidates ${_camctl_dpkg_dir})
      endif()
    endif()
  endif()
  foreach(dir IN LISTS _camctl_gtest_candidates)
    if(EXISTS ${dir}/googletest/src/gtest-all.cc AND EXISTS ${dir}/googlemock/src/gmock-all.cc)
      set(CAMCTL_GOOGLETEST_DIR ${dir} CACHE PATH "GoogleTest source tree (holding googletest/ and googlemock/)" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT EXISTS ${CAMCTL_GOOGLETEST_DIR}/googletest/src/gtest-all.cc
   OR NOT EXISTS ${CAMCTL_GOOGLETEST_DIR}/googlemock/src/gmock-all.cc)
  message(FATAL_ERROR "GoogleTest sources not found: install the googletest package, "
                      "or set CAMCTL_GOOGLETEST_DIR to a tree holding googletest/ and googlemock/.")
endif()
message(STATUS "GoogleTest for the cross build from ${CAMCTL_GOOGLETEST_DIR}")

set(_camctl_gtest ${CAMCTL_GOOGLETEST_DIR}/googletest)
set(_camctl_gmock ${CAMCTL_GOOGLETEST_DIR}/googlemock)
find_package(Threads REQUIRED)

# gtest-all.cc and gmock-all.cc include the other sources of their folder.
add_library(camctl_cross_gtest STATIC ${_camctl_gtest}/src/gtest-all.cc)
target_include_directories(camctl_cross_gtest SYSTEM PUBLIC ${_camctl_gtest}/include)
target_include_directories(camctl_cross_gtest PRIVATE ${_camctl_gtest})
target_link_libraries(camctl_cross_gtest PUBLIC Threads::Threads)

add_library(camctl_cross_gmock STATIC ${_camctl_gmock}/src/gmock-all.cc)
target_include_directories(camctl_cross_gmock SYSTEM PUBLIC ${_camctl_gmock}/include)
target_include_directories(camctl_cross_gmock PRIVATE ${_camctl_gmock})
target_link_libraries(camctl_cross_gmock PUBLIC camctl_cross_gtest)

add_library(camctl_cross_gtest_main STATIC ${_camctl_gtest}/src/gtest_main.cc)
target_link_libraries(camctl_cross_gtest_main PUBLIC camctl_cross_gtest)

add_library(GTest::gtest ALIAS camctl_cross_gtest)
add_library(GTest::gmock ALIAS camctl_cross_gmock)
add_library(GTest::gtest_main ALIAS camctl_cross_gtest_main)
