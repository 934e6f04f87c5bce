# The firmware image for the STM32F411xE: Vantrel.elf with its .hex, .bin,
# map and size report, the main module as a relocatable object (main.o),
# and the checks that ctest runs on the image and under emulation.

string(REGEX REPLACE "gcc$" "" VANTREL_BINUTILS_PREFIX "${CMAKE_C_COMPILER}")
foreach(tool objcopy size nm objdump readelf)
  string(TOUPPER "${tool}" name)
  find_program(VANTREL_${name} "${VANTREL_BINUTILS_PREFIX}${tool}" REQUIRED)
endforeach()
find_package(Python3 3.8 COMPONENTS Interpreter REQUIRED)

set(VANTREL_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/stm32f411xe.ld)

# Flags every firmware object is built with. The image is optimised across
# objects at link time, so the port operations the loop and the handlers call
# on every byte are inlined into them; the objects also hold code of their
# own (fat), so each is a complete relocatable object. -fcallgraph-info gives
# the stack check the call graph that goes with the -fstack-usage figures (at
# link time for the image: Vantrel.elf.ltrans0.ltrans.ci); -g gives gdb the
# source in the ELF (make debug) and changes no flashed byte.
set(VANTREL_DEVICE_OPTIMISE -O2 -flto -ffat-lto-objects)
add_library(vantrel_device_flags INTERFACE)
target_include_directories(vantrel_device_flags INTERFACE ${VANTREL_FIRMWARE_INCLUDES})
target_compile_options(vantrel_device_flags INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:${VANTREL_DEVICE_OPTIMISE} -g -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)

set(VANTREL_MAIN_SOURCES ${VANTREL_FIRMWARE_SOURCES})
list(FILTER VANTREL_MAIN_SOURCES INCLUDE REGEX "/Src/main\\.cpp$")
set(VANTREL_BOARD_SOURCES ${VANTREL_FIRMWARE_SOURCES})
list(FILTER VANTREL_BOARD_SOURCES EXCLUDE REGEX "/Src/main\\.cpp$")
list(APPEND VANTREL_BOARD_SOURCES
  ${CMAKE_SOURCE_DIR}/startup_stm32f411xe.s
  ${CMAKE_SOURCE_DIR}/Src/system_stm32f4xx.cpp
  ${VANTREL_DEVICE_BACKEND_SOURCES})

add_library(vantrel_main OBJECT ${VANTREL_MAIN_SOURCES})
target_link_libraries(vantrel_main PRIVATE vantrel_device_flags)
add_library(vantrel_board OBJECT ${VANTREL_BOARD_SOURCES})
target_link_libraries(vantrel_board PRIVATE vantrel_device_flags)

add_executable(Vantrel)
target_link_libraries(Vantrel PRIVATE vantrel_main vantrel_board)
target_link_options(Vantrel PRIVATE
  -T${VANTREL_LINKER_SCRIPT} -nostartfiles ${VANTREL_DEVICE_OPTIMISE} -flto-partition=one -fstack-usage -fcallgraph-info=su
  -Wl,--gc-sections -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/Vantrel.map -Wl,--cref)
set_target_properties(Vantrel PROPERTIES SUFFIX .elf LINK_DEPENDS ${VANTREL_LINKER_SCRIPT})
add_custom_command(TARGET Vantrel POST_BUILD
  COMMAND ${VANTREL_OBJCOPY} -O ihex $<TARGET_FILE:Vantrel> Vantrel.hex
  COMMAND ${VANTREL_OBJCOPY} -O binary $<TARGET_FILE:Vantrel> Vantrel.bin
  COMMAND ${VANTREL_SIZE} --format=berkeley $<TARGET_FILE:Vantrel>
  COMMAND sh -c "'${VANTREL_SIZE}' -A -d '$<TARGET_FILE:Vantrel>' > Vantrel.size"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/Vantrel.hex ${CMAKE_CURRENT_BINARY_DIR}/Vantrel.bin
             ${CMAKE_CURRENT_BINARY_DIR}/Vantrel.map ${CMAKE_CURRENT_BINARY_DIR}/Vantrel.size
  VERBATIM)

# The main module as delivered: the very object that is linked into Vantrel.
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/main.o
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:vantrel_main> ${CMAKE_CURRENT_BINARY_DIR}/main.o
  DEPENDS vantrel_main $<TARGET_OBJECTS:vantrel_main>
  VERBATIM)
add_custom_target(vantrel_main_object ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/main.o)

# The stack check reads the call graph written next to each object.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/firmware_objects.txt
  CONTENT "$<JOIN:$<TARGET_OBJECTS:vantrel_main>;$<TARGET_OBJECTS:vantrel_board>,\n>\n")

set(VANTREL_IMAGE_CHECK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/device/check_image.py
  --elf $<TARGET_FILE:Vantrel> --binutils-prefix ${VANTREL_BINUTILS_PREFIX})
add_test(NAME device.image.vectors
  COMMAND ${VANTREL_IMAGE_CHECK} vectors --objects ${CMAKE_CURRENT_BINARY_DIR}/firmware_objects.txt)
add_test(NAME device.image.memory COMMAND ${VANTREL_IMAGE_CHECK} memory)
set(VANTREL_LINK_CALLGRAPH ${CMAKE_CURRENT_BINARY_DIR}/Vantrel.elf.ltrans0.ltrans.ci)
add_test(NAME device.image.stack
  COMMAND ${VANTREL_IMAGE_CHECK} stack --objects ${CMAKE_CURRENT_BINARY_DIR}/firmware_objects.txt
          --callgraph ${VANTREL_LINK_CALLGRAPH})
add_test(NAME device.boot
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/device/boot_test.py --elf $<TARGET_FILE:Vantrel>
          --nm ${VANTREL_NM})
set_tests_properties(device.boot PROPERTIES TIMEOUT 120)

# The image checks' flash, RAM and stack figures in one file, for make bench.
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/Vantrel.footprint
  COMMAND ${VANTREL_IMAGE_CHECK} memory > Vantrel.footprint
  COMMAND ${VANTREL_IMAGE_CHECK} stack --objects firmware_objects.txt --callgraph ${VANTREL_LINK_CALLGRAPH} >> Vantrel.footprint
  DEPENDS Vantrel ${CMAKE_SOURCE_DIR}/tests/device/check_image.py ${CMAKE_CURRENT_BINARY_DIR}/firmware_objects.txt
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_custom_target(vantrel-footprint DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/Vantrel.footprint)
