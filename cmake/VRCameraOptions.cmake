# Warnings and sanitizers for every target of this project.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)
if(VRCAMERA_WERROR)
  add_compile_options(-Werror)
endif()

if(VRCAMERA_SANITIZE)
  if(VRCAMERA_SANITIZE STREQUAL "thread")
    set(_vr_san -fsanitize=thread)
  elseif(VRCAMERA_SANITIZE STREQUAL "address,undefined" OR VRCAMERA_SANITIZE STREQUAL "undefined,address")
    set(_vr_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  else()
    message(FATAL_ERROR "VRCAMERA_SANITIZE must be empty, 'address,undefined' or 'thread'")
  endif()
  add_compile_options(${_vr_san} -fno-omit-frame-pointer)
  add_link_options(${_vr_san})
endif()

# vrcamera_platform_library(NAME <name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One small static target per platform interface, exported with the static
# library. A shared build links them all into libvrcamera.so instead (see
# src/CMakeLists.txt), so their archives are not installed then.
function(vrcamera_platform_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target vrcamera_platform_${ARG_NAME})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vrcamera/platform>)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vrcamera/platform>)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(vrcamera::platform_${ARG_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME platform_${ARG_NAME})
  if(NOT BUILD_SHARED_LIBS)
    install(TARGETS ${target} EXPORT vrcameraTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vrcamera/platform)
endfunction()

# libFuzzer programs for the fuzz targets under tests/fuzz (clang only;
# scripts/fuzz.sh builds and runs them). Everything is instrumented for
# coverage; the programs link the fuzzer runtime.
option(VRCAMERA_BUILD_FUZZ "Build the libFuzzer programs (needs clang)" OFF)
if(VRCAMERA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VRCAMERA_BUILD_FUZZ needs clang (libFuzzer); configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Long runs may report undefined behaviour and go on, so that one known
  # finding does not hide the others.
  option(VRCAMERA_FUZZ_KEEP_GOING "Fuzz build: report undefined behaviour without stopping" OFF)
  if(VRCAMERA_FUZZ_KEEP_GOING)
    add_compile_options(-fsanitize-recover=undefined)
  endif()
endif()
