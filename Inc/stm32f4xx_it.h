// Exception and interrupt handlers, named as the vector table expects them.
// Each runs in interrupt context; all enabled ones share priority 0.
#ifndef VANTREL_STM32F4XX_IT_H
#define VANTREL_STM32F4XX_IT_H

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void RCC_IRQHandler(void);
void EXTI9_5_IRQHandler(void);
void SPI1_IRQHandler(void);
void USART2_IRQHandler(void);
void DMA2_Stream6_IRQHandler(void);
void USART6_IRQHandler(void);
}

#endif  // VANTREL_STM32F4XX_IT_H
