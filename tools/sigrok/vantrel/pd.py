import sigrokdecode as srd

REGISTERS = {0x02: 'output length', 0x03: 'room', 0x06: 'status'}
READ = 0x10
WRITES = {0x90: 'data', 0x91: 'command'}
FILLER = 0xFF
FRAME_BUFFER = 1048  # a write frame's data phase at most


def text(values):
    out = []
    for value in values:
        if value == 0x0D:
            out.append('\\r')
        elif value == 0x0A:
            out.append('\\n')
        elif value == 0x09:
            out.append('\\t')
        elif value == 0x5C:
            out.append('\\\\')
        elif 0x20 <= value < 0x7F:
            out.append(chr(value))
        else:
            out.append('\\x%02x' % value)
    return ''.join(out)


class Decoder(srd.Decoder):
    api_version = 3
    id = 'vantrel'
    name = 'Vantrel module'
    longname = 'Vantrel bridge to Wi-Fi module link'
    desc = 'Register reads, write frames and read frames on the module SPI link.'
    license = 'unspecified'
    inputs = ['spi']
    outputs = []
    tags = ['Embedded/industrial']
    annotations = (
        ('register', 'Register read'),
        ('write', 'Write frame'),
        ('read', 'Read frame'),
        ('payload', 'Payload'),
        ('warning', 'Warning'),
    )
    annotation_rows = (
        ('transactions', 'Transactions', (0, 1, 2)),
        ('payloads', 'Payloads', (3,)),
        ('warnings', 'Warnings', (4,)),
    )

    def reset(self):
        pass  # every transaction stands alone

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)

    def put_ann(self, ss, es, cls, texts):
        self.put(ss, es, self.out_ann, [cls, texts])

    def decode(self, ss, es, data):
        kind, mosi, miso = data
        # One whole chip-select low period, reported as chip select rises.
        if kind != 'TRANSFER' or not mosi:
            return
        out = [byte.val for byte in mosi]
        back = [byte.val for byte in miso] if miso else []
        start, end = mosi[0].ss, mosi[-1].es
        opcode = out[0]
        if opcode in REGISTERS:
            self.register_read(start, end, opcode, out, back)
        elif opcode in WRITES:
            self.write_frame(start, end, mosi, opcode, out)
        elif opcode == READ:
            self.read_frame(start, end, mosi, out, back)
        else:
            self.put_ann(start, end, 4, ['Unknown opcode 0x%02x, %d bytes' % (opcode, len(out)),
                                          'Unknown 0x%02x' % opcode])

    def register_read(self, start, end, opcode, out, back):
        name = REGISTERS[opcode]
        if len(out) != 3 or len(back) < 3 or any(value != FILLER for value in out[1:]):
            self.put_ann(start, end, 4, ['Register 0x%02x (%s): %d bytes, not the opcode and two fillers'
                                         % (opcode, name, len(out)), 'Bad register read'])
            return
        value = back[1] | back[2] << 8
        self.put_ann(start, end, 0, ['Register 0x%02x (%s) = 0x%04x (%d)' % (opcode, name, value, value),
                                     '%s 0x%04x' % (name, value), '0x%04x' % value])

    def write_frame(self, start, end, mosi, opcode, out):
        kind = WRITES[opcode]
        if len(out) < 3:
            self.put_ann(start, end, 4, ['Write frame (%s) without its length field' % kind, 'Bad write'])
            return
        length = out[1] | out[2] << 8
        payload = out[3:3 + length]
        self.put_ann(start, end, 1, ['Write frame (%s), %d bytes: %s' % (kind, length, text(payload)),
                                     'Write %d' % length, 'W'])
        if payload:
            self.put_ann(mosi[3].ss, mosi[2 + len(payload)].es, 3, [text(payload)])
        data = len(out) - 1
        padded = (length + 2 + 3) & ~3
        if len(payload) != length or data != padded or data > FRAME_BUFFER or any(out[3 + length:]):
            self.put_ann(start, end, 4, ['Write frame: length %d, data phase %d bytes (expected %d, zero-filled)'
                                         % (length, data, padded), 'Bad write'])

    def read_frame(self, start, end, mosi, out, back):
        payload = back[1:]
        self.put_ann(start, end, 2, ['Read frame, %d bytes: %s' % (len(payload), text(payload)),
                                     'Read %d' % len(payload), 'R'])
        if payload:
            self.put_ann(mosi[1].ss, mosi[-1].es, 3, [text(payload)])
        if any(value != FILLER for value in out[1:]):
            self.put_ann(start, end, 4, ['Read frame: MOSI not all fillers (0xff)', 'Bad read'])
