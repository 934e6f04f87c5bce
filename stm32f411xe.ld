/* Memory layout of the Vantrel firmware on the STM32F411xE.
 * Flash: vector table, code, constants, then the initial values of .data.
 * RAM:   .data, .bss, then the one stack, directly above .bss. No heap.
 * Anything that does not fit is a link error. */

ENTRY(Reset_Handler)

STACK_SIZE = 1024;

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx :
  {
    *(.ARM.exidx .ARM.exidx.*)
  } > FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(.preinit_array))
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);             /* the stack above must start 8-aligned */
    _ebss = .;
  } > RAM

  .stack (NOLOAD) :
  {
    __stack_start = .;
    . += STACK_SIZE;
    __initial_sp = .;
  } > RAM

  /* Destructors never run: main does not return. */
  /DISCARD/ :
  {
    *(.fini_array .fini_array.*)
  }
}

ASSERT(SIZEOF(.isr_vector) == 102 * 4, "the vector table must hold 102 words")
ASSERT(__stack_start == _ebss, "the stack must sit directly above .bss")
ASSERT(__initial_sp - __stack_start == STACK_SIZE, "the stack must be one block of STACK_SIZE bytes")
