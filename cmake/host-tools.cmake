# Interactive runs, the AT-speaking module and wire traces; the tests that
# drive vantrel-sim as its users do (C++ ones live in tests/tools_*.cpp and
# join vantrel-tests by its glob).
target_sources(vantrel-board PRIVATE
  ${CMAKE_SOURCE_DIR}/host/at_module.cpp
  ${CMAKE_SOURCE_DIR}/host/gdb_server.cpp
  ${CMAKE_SOURCE_DIR}/host/interactive.cpp
  ${CMAKE_SOURCE_DIR}/host/output_file.cpp
  ${CMAKE_SOURCE_DIR}/host/tool_input.cpp
  ${CMAKE_SOURCE_DIR}/host/vcd_writer.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/host/tool_input.cpp PROPERTIES
  COMPILE_DEFINITIONS VANTREL_VERSION="${PROJECT_VERSION}")

# The terminal tests need pyserial from Debian's python3-serial, which only
# the system's python3 sees: take the first python3 on PATH that has it.
if(NOT VANTREL_PYTHON3)
  string(REPLACE ":" ";" _vantrel_path "$ENV{PATH}")
  foreach(_vantrel_dir IN LISTS _vantrel_path)
    if(EXISTS "${_vantrel_dir}/python3")
      execute_process(COMMAND "${_vantrel_dir}/python3" -c "import serial"
                      RESULT_VARIABLE _vantrel_status OUTPUT_QUIET ERROR_QUIET)
      if(_vantrel_status EQUAL 0)
        set(VANTREL_PYTHON3 "${_vantrel_dir}/python3" CACHE FILEPATH "python3 with pyserial, for the tools tests")
        break()
      endif()
    endif()
  endforeach()
endif()
if(NOT VANTREL_PYTHON3)
  # Still registered: the tests then fail and say that pyserial is missing.
  message(WARNING "no python3 with pyserial (Debian: python3-serial) on PATH")
  set(VANTREL_PYTHON3 python3)
endif()
find_program(VANTREL_SIGROK sigrok-cli)
if(NOT VANTREL_SIGROK)
  set(VANTREL_SIGROK sigrok-cli)
endif()

find_program(VANTREL_GDB gdb-multiarch)
if(NOT VANTREL_GDB)
  set(VANTREL_GDB gdb-multiarch)
endif()

# tools_gdb debugs the device build's image.
foreach(_vantrel_test tools_terminal tools_sigrok tools_bad_input tools_memory tools_check_board tools_flash
                      tools_install_deps tools_gdb)
  add_test(NAME ${_vantrel_test} COMMAND ${VANTREL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/${_vantrel_test}.py)
  set_tests_properties(${_vantrel_test} PROPERTIES
    ENVIRONMENT "VANTREL_SIM=$<TARGET_FILE:vantrel-sim>;VANTREL_PERF=$<TARGET_FILE:vantrel-perf>;VANTREL_SIGROK=${VANTREL_SIGROK};VANTREL_GDB=${VANTREL_GDB};VANTREL_ELF=${CMAKE_BINARY_DIR}/../device/Vantrel.elf;VANTREL_SANITIZED=$<BOOL:${VANTREL_SANITIZE}>;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endforeach()

# The benchmark (make bench); its short run is a smoke test that fails when a
# byte is lost without the bridge reporting it. The tests check how it lines
# delivered bytes up with offered ones.
add_library(vantrel-perf-core OBJECT host/perf_scenarios.cpp host/perf_report.cpp host/perf_shipped.cpp)
target_link_libraries(vantrel-perf-core PUBLIC vantrel-board)
add_executable(vantrel-perf host/vantrel_perf.cpp)
target_link_libraries(vantrel-perf PRIVATE vantrel-perf-core vantrel-board)
set_target_properties(vantrel-perf PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(vantrel-perf vantrel-firmware)
target_link_libraries(vantrel-tests PRIVATE vantrel-perf-core)
if(TARGET vantrel-register-tests)
  target_link_libraries(vantrel-register-tests PRIVATE vantrel-perf-core)
endif()
add_test(NAME perf.short COMMAND vantrel-perf --short)
# Line rate both ways on the shipped image, with the device build's image.
if(NOT VANTREL_SANITIZE)
  add_test(NAME perf.shipped.short COMMAND vantrel-perf --shipped ${CMAKE_BINARY_DIR}/../device/Vantrel.elf --short)
endif()
