'''
The SPI link between the Vantrel bridge and its Wi-Fi module, stacked on the
spi decoder: each chip-select low period is one transaction, named by its
first MOSI byte.

 - Register read (0x02 output length, 0x03 room for a write frame,
   0x06 interrupt status): the value, low byte first on MISO.
 - Write frame (0x90 data, 0x91 command): the length field and the payload,
   zero-filled to a multiple of 4.
 - Read frame (0x10): the bytes clocked out of the module.

Payload text is shown with \\r, \\n, \\t and \\xHH for the bytes that are not
printable ASCII.
'''

from .pd import Decoder
