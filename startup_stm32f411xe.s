/* Start-up of the Vantrel firmware on the STM32F411xE: the vector table at
 * the start of flash, the reset entry and the weak handler defaults.
 * The stack is the 1024-byte block the linker script puts directly above
 * .bss; __initial_sp is its top. */

  .syntax unified
  .cpu cortex-m4
  .fpu fpv4-sp-d16
  .thumb

/* ---- Vector table: 16 core words, then IRQ 0 to 85 ------------------- */

  .section .isr_vector, "a", %progbits
  .align 2
  .global __Vectors
  .type __Vectors, %object
__Vectors:
  .word __initial_sp
  .word Reset_Handler
  .word NMI_Handler
  .word HardFault_Handler
  .word MemManage_Handler
  .word BusFault_Handler
  .word UsageFault_Handler
  .word 0
  .word 0
  .word 0
  .word 0
  .word SVC_Handler
  .word DebugMon_Handler
  .word 0
  .word PendSV_Handler
  .word SysTick_Handler
  .word WWDG_IRQHandler                 /* IRQ 0 */
  .word PVD_IRQHandler                  /* IRQ 1 */
  .word TAMP_STAMP_IRQHandler           /* IRQ 2 */
  .word RTC_WKUP_IRQHandler             /* IRQ 3 */
  .word FLASH_IRQHandler                /* IRQ 4 */
  .word RCC_IRQHandler                  /* IRQ 5 */
  .word EXTI0_IRQHandler                /* IRQ 6 */
  .word EXTI1_IRQHandler                /* IRQ 7 */
  .word EXTI2_IRQHandler                /* IRQ 8 */
  .word EXTI3_IRQHandler                /* IRQ 9 */
  .word EXTI4_IRQHandler                /* IRQ 10 */
  .word DMA1_Stream0_IRQHandler         /* IRQ 11 */
  .word DMA1_Stream1_IRQHandler         /* IRQ 12 */
  .word DMA1_Stream2_IRQHandler         /* IRQ 13 */
  .word DMA1_Stream3_IRQHandler         /* IRQ 14 */
  .word DMA1_Stream4_IRQHandler         /* IRQ 15 */
  .word DMA1_Stream5_IRQHandler         /* IRQ 16 */
  .word DMA1_Stream6_IRQHandler         /* IRQ 17 */
  .word ADC_IRQHandler                  /* IRQ 18 */
  .word 0                               /* IRQ 19: not on this device */
  .word 0                               /* IRQ 20: not on this device */
  .word 0                               /* IRQ 21: not on this device */
  .word 0                               /* IRQ 22: not on this device */
  .word EXTI9_5_IRQHandler              /* IRQ 23 */
  .word TIM1_BRK_TIM9_IRQHandler        /* IRQ 24 */
  .word TIM1_UP_TIM10_IRQHandler        /* IRQ 25 */
  .word TIM1_TRG_COM_TIM11_IRQHandler   /* IRQ 26 */
  .word TIM1_CC_IRQHandler              /* IRQ 27 */
  .word TIM2_IRQHandler                 /* IRQ 28 */
  .word TIM3_IRQHandler                 /* IRQ 29 */
  .word TIM4_IRQHandler                 /* IRQ 30 */
  .word I2C1_EV_IRQHandler              /* IRQ 31 */
  .word I2C1_ER_IRQHandler              /* IRQ 32 */
  .word I2C2_EV_IRQHandler              /* IRQ 33 */
  .word I2C2_ER_IRQHandler              /* IRQ 34 */
  .word SPI1_IRQHandler                 /* IRQ 35 */
  .word SPI2_IRQHandler                 /* IRQ 36 */
  .word USART1_IRQHandler               /* IRQ 37 */
  .word USART2_IRQHandler               /* IRQ 38 */
  .word 0                               /* IRQ 39: not on this device */
  .word EXTI15_10_IRQHandler            /* IRQ 40 */
  .word RTC_Alarm_IRQHandler            /* IRQ 41 */
  .word OTG_FS_WKUP_IRQHandler          /* IRQ 42 */
  .word 0                               /* IRQ 43: not on this device */
  .word 0                               /* IRQ 44: not on this device */
  .word 0                               /* IRQ 45: not on this device */
  .word 0                               /* IRQ 46: not on this device */
  .word DMA1_Stream7_IRQHandler         /* IRQ 47 */
  .word 0                               /* IRQ 48: not on this device */
  .word SDIO_IRQHandler                 /* IRQ 49 */
  .word TIM5_IRQHandler                 /* IRQ 50 */
  .word SPI3_IRQHandler                 /* IRQ 51 */
  .word 0                               /* IRQ 52: not on this device */
  .word 0                               /* IRQ 53: not on this device */
  .word 0                               /* IRQ 54: not on this device */
  .word 0                               /* IRQ 55: not on this device */
  .word DMA2_Stream0_IRQHandler         /* IRQ 56 */
  .word DMA2_Stream1_IRQHandler         /* IRQ 57 */
  .word DMA2_Stream2_IRQHandler         /* IRQ 58 */
  .word DMA2_Stream3_IRQHandler         /* IRQ 59 */
  .word DMA2_Stream4_IRQHandler         /* IRQ 60 */
  .word 0                               /* IRQ 61: not on this device */
  .word 0                               /* IRQ 62: not on this device */
  .word 0                               /* IRQ 63: not on this device */
  .word 0                               /* IRQ 64: not on this device */
  .word 0                               /* IRQ 65: not on this device */
  .word 0                               /* IRQ 66: not on this device */
  .word OTG_FS_IRQHandler               /* IRQ 67 */
  .word DMA2_Stream5_IRQHandler         /* IRQ 68 */
  .word DMA2_Stream6_IRQHandler         /* IRQ 69 */
  .word DMA2_Stream7_IRQHandler         /* IRQ 70 */
  .word USART6_IRQHandler               /* IRQ 71 */
  .word I2C3_EV_IRQHandler              /* IRQ 72 */
  .word I2C3_ER_IRQHandler              /* IRQ 73 */
  .word 0                               /* IRQ 74: not on this device */
  .word 0                               /* IRQ 75: not on this device */
  .word 0                               /* IRQ 76: not on this device */
  .word 0                               /* IRQ 77: not on this device */
  .word 0                               /* IRQ 78: not on this device */
  .word 0                               /* IRQ 79: not on this device */
  .word 0                               /* IRQ 80: not on this device */
  .word FPU_IRQHandler                  /* IRQ 81 */
  .word 0                               /* IRQ 82: not on this device */
  .word 0                               /* IRQ 83: not on this device */
  .word SPI4_IRQHandler                 /* IRQ 84 */
  .word SPI5_IRQHandler                 /* IRQ 85 */
  .size __Vectors, . - __Vectors
  .if (. - __Vectors) != 102 * 4
  .error "the vector table must hold 102 words"
  .endif

/* ---- Reset --------------------------------------------------------------
 * Runs on registers only: the stack block is zeroed while nothing lives on
 * it, between SystemInit and the first call that needs a frame. */

  .section .text.Reset_Handler, "ax", %progbits
  .global Reset_Handler
  .type Reset_Handler, %function
  .thumb_func
Reset_Handler:
  bl SystemInit
  ldr r0, =__initial_sp
  mov sp, r0

  ldr r0, =_sdata             /* initialised data from its copy in flash */
  ldr r1, =_edata
  ldr r2, =_sidata
1:
  cmp r0, r1
  bhs 2f
  ldr r3, [r2], #4
  str r3, [r0], #4
  b 1b
2:
  ldr r0, =_sbss              /* .bss and the stack block above it to zero */
  ldr r1, =__initial_sp
  movs r3, #0
3:
  cmp r0, r1
  bhs 4f
  str r3, [r0], #4
  b 3b
4:
  ldr r4, =__init_array_start /* static constructors, if any */
  ldr r5, =__init_array_end
5:
  cmp r4, r5
  bhs 6f
  ldr r0, [r4], #4
  blx r0
  b 5b
6:
  bl main
7:
  b 7b                        /* main never returns; stop here should it */
  .size Reset_Handler, . - Reset_Handler
  .ltorg

/* ---- Defaults -------------------------------------------------------------
 * An unserved interrupt stops here without a word; every handler name is a
 * weak alias of it, replaced where the program defines the name. */

  .section .text.Default_Handler, "ax", %progbits
  .global Default_Handler
  .type Default_Handler, %function
  .thumb_func
Default_Handler:
  b Default_Handler
  .size Default_Handler, . - Default_Handler

  .macro weak_default name
  .weak \name
  .thumb_set \name, Default_Handler
  .endm

  weak_default NMI_Handler
  weak_default HardFault_Handler
  weak_default MemManage_Handler
  weak_default BusFault_Handler
  weak_default UsageFault_Handler
  weak_default SVC_Handler
  weak_default DebugMon_Handler
  weak_default PendSV_Handler
  weak_default SysTick_Handler
  weak_default RCC_IRQHandler
  weak_default EXTI9_5_IRQHandler
  weak_default SPI1_IRQHandler
  weak_default USART2_IRQHandler
  weak_default USART6_IRQHandler
  weak_default WWDG_IRQHandler
  weak_default PVD_IRQHandler
  weak_default TAMP_STAMP_IRQHandler
  weak_default RTC_WKUP_IRQHandler
  weak_default FLASH_IRQHandler
  weak_default EXTI0_IRQHandler
  weak_default EXTI1_IRQHandler
  weak_default EXTI2_IRQHandler
  weak_default EXTI3_IRQHandler
  weak_default EXTI4_IRQHandler
  weak_default DMA1_Stream0_IRQHandler
  weak_default DMA1_Stream1_IRQHandler
  weak_default DMA1_Stream2_IRQHandler
  weak_default DMA1_Stream3_IRQHandler
  weak_default DMA1_Stream4_IRQHandler
  weak_default DMA1_Stream5_IRQHandler
  weak_default DMA1_Stream6_IRQHandler
  weak_default ADC_IRQHandler
  weak_default TIM1_BRK_TIM9_IRQHandler
  weak_default TIM1_UP_TIM10_IRQHandler
  weak_default TIM1_TRG_COM_TIM11_IRQHandler
  weak_default TIM1_CC_IRQHandler
  weak_default TIM2_IRQHandler
  weak_default TIM3_IRQHandler
  weak_default TIM4_IRQHandler
  weak_default I2C1_EV_IRQHandler
  weak_default I2C1_ER_IRQHandler
  weak_default I2C2_EV_IRQHandler
  weak_default I2C2_ER_IRQHandler
  weak_default SPI2_IRQHandler
  weak_default USART1_IRQHandler
  weak_default EXTI15_10_IRQHandler
  weak_default RTC_Alarm_IRQHandler
  weak_default OTG_FS_WKUP_IRQHandler
  weak_default DMA1_Stream7_IRQHandler
  weak_default SDIO_IRQHandler
  weak_default TIM5_IRQHandler
  weak_default SPI3_IRQHandler
  weak_default DMA2_Stream0_IRQHandler
  weak_default DMA2_Stream1_IRQHandler
  weak_default DMA2_Stream2_IRQHandler
  weak_default DMA2_Stream3_IRQHandler
  weak_default DMA2_Stream4_IRQHandler
  weak_default OTG_FS_IRQHandler
  weak_default DMA2_Stream5_IRQHandler
  weak_default DMA2_Stream6_IRQHandler
  weak_default DMA2_Stream7_IRQHandler
  weak_default I2C3_EV_IRQHandler
  weak_default I2C3_ER_IRQHandler
  weak_default FPU_IRQHandler
  weak_default SPI4_IRQHandler
  weak_default SPI5_IRQHandler
