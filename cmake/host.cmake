# Host build: the firmware image for the simulated board, the board itself,
# the scripted runner and the tests.
option(VANTREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VANTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
option(VANTREL_FUZZ "Build the fuzz target (clang with libFuzzer and the sanitizers)" OFF)

# The static analysis (make test-static) reads compile_commands.json.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The bridge as the simulated board loads it: its port calls resolve to the
# program that hosts the board; its own symbols bind inside it.
add_library(vantrel-firmware MODULE ${VANTREL_FIRMWARE_SOURCES})
set_target_properties(vantrel-firmware PROPERTIES PREFIX "")
target_include_directories(vantrel-firmware PRIVATE ${VANTREL_FIRMWARE_INCLUDES})
target_link_options(vantrel-firmware PRIVATE -Wl,-Bsymbolic)

# A firmware image that calls a main-loop operation from a handler, for the
# test that the simulated board stops it.
add_library(vantrel-test-image-delay-in-handler MODULE tests/images/delay_in_handler.cpp)
set_target_properties(vantrel-test-image-delay-in-handler PROPERTIES PREFIX "")
target_include_directories(vantrel-test-image-delay-in-handler PRIVATE ${VANTREL_FIRMWARE_INCLUDES})
target_link_options(vantrel-test-image-delay-in-handler PRIVATE -Wl,-Bsymbolic)

add_library(vantrel-board OBJECT
  port/sim/board.cpp
  port/sim/board_snapshot.cpp
  port/sim/firmware_fiber.cpp
  port/sim/firmware_image.cpp
  port/sim/hal.cpp
  port/sim/sim_dma.cpp
  port/sim/sim_module.cpp
  port/sim/module_protocol.cpp
  port/regboard/machine.cpp
  port/regboard/peripherals.cpp
  host/script.cpp)
target_include_directories(vantrel-board PUBLIC ${CMAKE_SOURCE_DIR}/port ${CMAKE_SOURCE_DIR}/Inc ${CMAKE_SOURCE_DIR}/host)
# The register-level board executes the shipped image on this CPU emulator.
find_library(VANTREL_UNICORN unicorn REQUIRED)
target_link_libraries(vantrel-board PUBLIC ${CMAKE_DL_LIBS} ${VANTREL_UNICORN})

add_executable(vantrel-sim host/vantrel_sim.cpp)
target_link_libraries(vantrel-sim PRIVATE vantrel-board)
set_target_properties(vantrel-sim PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(vantrel-sim vantrel-firmware)

find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB VANTREL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
list(FILTER VANTREL_TEST_SOURCES EXCLUDE REGEX "/register_board_test\\.cpp$")
add_executable(vantrel-tests ${VANTREL_TEST_SOURCES})
target_link_libraries(vantrel-tests PRIVATE vantrel-board GTest::gtest GTest::gtest_main)
set_target_properties(vantrel-tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(vantrel-tests vantrel-firmware vantrel-sim vantrel-test-image-delay-in-handler)
gtest_discover_tests(vantrel-tests DISCOVERY_MODE PRE_TEST)

# The bridge tests again, on the shipped image (the device build's
# Vantrel.elf) on the register-level board, plus the board's own tests. Not
# under the sanitizers: there the emulator runs some thirty times slower, and
# the logic's memory safety is what the sanitized PC build checks.
if(NOT VANTREL_SANITIZE)
  set(VANTREL_BRIDGE_TESTS host_units_test inspector_test line_rate_test loop_test spi_link_test startup_test
      tools_at_module tools_output_sinks watcher_test)
  list(TRANSFORM VANTREL_BRIDGE_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  list(TRANSFORM VANTREL_BRIDGE_TESTS APPEND .cpp)
  add_executable(vantrel-register-tests ${VANTREL_BRIDGE_TESTS} ${CMAKE_SOURCE_DIR}/tests/register_board_test.cpp)
  target_compile_definitions(vantrel-register-tests PRIVATE VANTREL_REGISTER_BOARD)
  target_link_libraries(vantrel-register-tests PRIVATE vantrel-board GTest::gtest GTest::gtest_main)
  set_target_properties(vantrel-register-tests PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(vantrel-register-tests vantrel-firmware)
  gtest_discover_tests(vantrel-register-tests TEST_PREFIX "register-board." DISCOVERY_MODE PRE_TEST)
endif()

# The device backend's register logic built for this PC and run against
# memory mapped at the register addresses: the clock paths of a real board
# (a PLL that locks, or one that never does) and the pin set-up, which the
# emulator does not model. Under the sanitizers too.
add_executable(vantrel-device-backend-test
  tests/device/backend_test.cpp
  ${VANTREL_DEVICE_BACKEND_SOURCES}
  Src/stm32f4xx_hal_msp.cpp)
target_include_directories(vantrel-device-backend-test PRIVATE ${VANTREL_FIRMWARE_INCLUDES})
target_link_libraries(vantrel-device-backend-test PRIVATE GTest::gtest GTest::gtest_main)
add_test(NAME device.backend COMMAND vantrel-device-backend-test)

# The system init runs only on the device (it has Cortex-M barrier
# instructions): compiled here never, it only gives the static analysis its
# compile command.
add_library(vantrel-device-analysis OBJECT EXCLUDE_FROM_ALL Src/system_stm32f4xx.cpp)
target_include_directories(vantrel-device-analysis PRIVATE ${VANTREL_FIRMWARE_INCLUDES})

# Interactive runs, the AT-speaking module and wire traces.
include(${CMAKE_SOURCE_DIR}/cmake/host-tools.cmake)
if(VANTREL_FUZZ)
  include(${CMAKE_SOURCE_DIR}/cmake/fuzz.cmake)
endif()
