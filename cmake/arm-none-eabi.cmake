# Cross build for the STM32F411xE (Cortex-M4 with single-precision FPU),
# with the bare-metal GNU toolchain and newlib-nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VANTREL_TOOLCHAIN_PREFIX arm-none-eabi-)
find_program(CMAKE_C_COMPILER ${VANTREL_TOOLCHAIN_PREFIX}gcc)
find_program(CMAKE_CXX_COMPILER ${VANTREL_TOOLCHAIN_PREFIX}g++)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${VANTREL_TOOLCHAIN_PREFIX}gcc not found: install gcc-arm-none-eabi, "
                      "libnewlib-arm-none-eabi and libstdc++-arm-none-eabi-newlib")
endif()
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})

# Compiler checks cannot link without the firmware's own start-up and script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VANTREL_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
# nano.specs at compile time too, so the C library headers match the library
# linked; the link line repeats the compile flags, so it must not add it again.
set(CMAKE_C_FLAGS_INIT "${VANTREL_CPU_FLAGS} --specs=nano.specs")
set(CMAKE_CXX_FLAGS_INIT "${VANTREL_CPU_FLAGS} --specs=nano.specs")
set(CMAKE_ASM_FLAGS_INIT "${VANTREL_CPU_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
