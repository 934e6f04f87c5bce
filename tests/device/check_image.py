#!/usr/bin/env python3
"""Checks on the linked firmware image, read with the cross binutils.

  vectors  the vector table at 0x08000000, word by word, and the handlers
           it names (strong where the program serves the line, the weak
           default loop everywhere else)
  memory   the one 1024-byte stack directly above .bss, no heap, and the
           flash and RAM the image takes
  stack    worst-case stack depth from the -fstack-usage figures and call
           graphs of the firmware's own code (of each object, or of the
           link-time optimised image with --callgraph), library routines
           measured from their disassembly, against the 1024-byte stack
"""

import argparse
import re
import subprocess
import sys

FLASH_BASE, FLASH_SIZE = 0x08000000, 512 * 1024
RAM_BASE, RAM_SIZE = 0x20000000, 128 * 1024
STACK_SIZE = 1024
VECTOR_WORDS = 102

# ---- The vector table as the device and this firmware lay it out -----------

CORE_WORDS = [
    "__initial_sp", "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
    "BusFault_Handler", "UsageFault_Handler", None, None, None, None, "SVC_Handler",
    "DebugMon_Handler", None, "PendSV_Handler", "SysTick_Handler",
]

# STM32F411xE interrupt lines by IRQ number; the rest are unassigned.
DEVICE_LINES = {
    0: "WWDG", 1: "PVD", 2: "TAMP_STAMP", 3: "RTC_WKUP", 4: "FLASH", 5: "RCC",
    6: "EXTI0", 7: "EXTI1", 8: "EXTI2", 9: "EXTI3", 10: "EXTI4",
    11: "DMA1_Stream0", 12: "DMA1_Stream1", 13: "DMA1_Stream2", 14: "DMA1_Stream3",
    15: "DMA1_Stream4", 16: "DMA1_Stream5", 17: "DMA1_Stream6", 18: "ADC",
    23: "EXTI9_5", 24: "TIM1_BRK_TIM9", 25: "TIM1_UP_TIM10", 26: "TIM1_TRG_COM_TIM11",
    27: "TIM1_CC", 28: "TIM2", 29: "TIM3", 30: "TIM4", 31: "I2C1_EV", 32: "I2C1_ER",
    33: "I2C2_EV", 34: "I2C2_ER", 35: "SPI1", 36: "SPI2", 37: "USART1", 38: "USART2",
    40: "EXTI15_10", 41: "RTC_Alarm", 42: "OTG_FS_WKUP", 47: "DMA1_Stream7", 49: "SDIO",
    50: "TIM5", 51: "SPI3", 56: "DMA2_Stream0", 57: "DMA2_Stream1", 58: "DMA2_Stream2",
    59: "DMA2_Stream3", 60: "DMA2_Stream4", 67: "OTG_FS", 68: "DMA2_Stream5",
    69: "DMA2_Stream6", 70: "DMA2_Stream7", 71: "USART6", 72: "I2C3_EV", 73: "I2C3_ER",
    81: "FPU", 84: "SPI4", 85: "SPI5",
}
UNASSIGNED = {*range(19, 23), 39, *range(43, 47), 48, *range(52, 56), *range(61, 67), *range(74, 81), 82, 83}

# Handlers the program defines itself; every other line ends in Default_Handler.
SERVED = {
    "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
    "UsageFault_Handler", "SVC_Handler", "DebugMon_Handler", "PendSV_Handler", "SysTick_Handler",
    "RCC_IRQHandler", "EXTI9_5_IRQHandler", "SPI1_IRQHandler", "USART2_IRQHandler", "DMA2_Stream6_IRQHandler",
    "USART6_IRQHandler",
}
HEAP_SYMBOLS = {"_sbrk", "_sbrk_r", "sbrk", "end", "_end", "__heap_start", "malloc", "_malloc_r", "free",
                "_free_r", "calloc", "_calloc_r", "realloc", "_realloc_r", "__malloc_av_", "_Znwj", "_Znaj"}


def expected_vectors():
    table = list(CORE_WORDS)
    for irq in range(VECTOR_WORDS - len(CORE_WORDS)):
        table.append(DEVICE_LINES[irq] + "_IRQHandler" if irq in DEVICE_LINES else None)
    assert len(table) == VECTOR_WORDS
    assert not UNASSIGNED & DEVICE_LINES.keys() and len(UNASSIGNED) + len(DEVICE_LINES) == 86
    return table


# ---- Reading the image -------------------------------------------------------


class Image:
    def __init__(self, elf, prefix):
        self.elf = elf
        self.prefix = prefix
        self.symbols = {}  # name -> (value, size, type, bind)
        for line in self.tool("readelf", "-s", "-W", elf).splitlines():
            fields = line.split()
            if len(fields) == 8 and fields[0][:-1].isdigit() and fields[6] != "UND":
                self.symbols.setdefault(fields[7], (int(fields[1], 16), int(fields[2], 0), fields[3], fields[4]))
        self.sections = []  # (name, address, size, type, flags)
        pattern = re.compile(r"\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)")
        for line in self.tool("readelf", "-S", "-W", elf).splitlines():
            m = pattern.search(line)
            if m and "A" in m.group(5):
                self.sections.append((m.group(1), int(m.group(3), 16), int(m.group(4), 16), m.group(2), m.group(5)))

    def tool(self, name, *args):
        return subprocess.run([self.prefix + name, *args], check=True, capture_output=True, text=True).stdout

    def bytes(self, address, count):
        """Initial contents at an address: flash as programmed, .data as copied to RAM."""
        dump = self.tool("objdump", "-s", "--start-address=0x%x" % address,
                         "--stop-address=0x%x" % (address + count), self.elf)
        data = bytearray()
        for line in dump.splitlines():
            m = re.match(r"^ ([0-9a-f]+) (.*)$", line)
            if not m or not address <= int(m.group(1), 16) < address + count:
                continue
            # Up to 16 bytes in groups of whole words, then the same as text.
            in_line = 0
            for group in m.group(2).split():
                if in_line == 16 or len(data) == count or not re.fullmatch(r"(?:[0-9a-f]{2}){1,4}", group):
                    break
                data += bytes.fromhex(group)
                in_line += len(group) // 2
        if len(data) < count:
            raise SystemExit("FAIL: the image holds only %d bytes at 0x%08x" % (len(data), address))
        return bytes(data[:count])

    def words(self, address, count):
        data = self.bytes(address, 4 * count)
        return [int.from_bytes(data[i:i + 4], "little") for i in range(0, 4 * count, 4)]

    def value(self, name):
        if name not in self.symbols:
            raise SystemExit("FAIL: symbol %s is not in the image" % name)
        return self.symbols[name][0]

    def function_at(self, address):
        """The function containing address; a strong name before a weak alias."""
        found = [(bind == "WEAK", name) for name, (value, size, kind, bind) in self.symbols.items()
                 if kind == "FUNC" and value & ~1 <= address < (value & ~1) + max(size, 1)]
        return min(found)[1] if found else None


# ---- vectors -----------------------------------------------------------------


def check_vectors(image, startup_object):
    problems = []
    words = image.words(FLASH_BASE, VECTOR_WORDS)
    default = image.value("Default_Handler")
    for index, (word, name) in enumerate(zip(words, expected_vectors())):
        where = "word %d" % index + (" (IRQ %d)" % (index - 16) if index >= 16 else "")
        if name is None:
            if word != 0:
                problems.append("%s: 0x%08x, expected 0" % (where, word))
            continue
        if name == "__initial_sp":
            if word != image.value(name):
                problems.append("%s: 0x%08x, expected __initial_sp 0x%08x" % (where, word, image.value(name)))
            continue
        if name not in image.symbols:
            problems.append("%s: %s is not in the image" % (where, name))
            continue
        value, _, kind, bind = image.symbols[name]
        if word != value or kind != "FUNC" or not word & 1:
            problems.append("%s: 0x%08x, expected %s at 0x%08x as a Thumb function" % (where, word, name, value))
        elif name in SERVED and (bind != "GLOBAL" or value == default):
            problems.append("%s: %s is still the weak default; the program's handler was not linked" % (where, name))
        elif name not in SERVED and (bind != "WEAK" or value != default):
            problems.append("%s: %s should be the weak alias of Default_Handler" % (where, name))

    # Default_Handler is a branch to itself.
    listing = image.tool("objdump", "-d", "--start-address=0x%x" % (default & ~1),
                         "--stop-address=0x%x" % ((default & ~1) + 4), image.elf)
    if not re.search(r"\tb(\.[nw])?\s+%x <Default_Handler>" % (default & ~1), listing):
        problems.append("Default_Handler is not an endless loop:\n" + listing)

    # In the start-up object every handler name is a weak default.
    weak = set()
    for line in image.tool("nm", startup_object).splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] == "W":
            weak.add(fields[2])
    handler_names = {n for n in expected_vectors() if n and n.endswith("Handler") and n != "Reset_Handler"}
    for name in sorted(handler_names - weak):
        problems.append("the start-up file has no weak default for %s" % name)

    served = sum(1 for n in expected_vectors() if n in SERVED)
    print("vector table: %d words, %d zero, %d served by the program, %d on Default_Handler"
          % (VECTOR_WORDS, expected_vectors().count(None), served, VECTOR_WORDS - 1 - served - expected_vectors().count(None)))
    return problems


# ---- memory ------------------------------------------------------------------


def check_memory(image):
    problems = []
    sp = image.value("__initial_sp")
    stack_bottom = sp - STACK_SIZE
    in_ram = [s for s in image.sections if RAM_BASE <= s[1] < RAM_BASE + RAM_SIZE]
    in_flash = [s for s in image.sections if FLASH_BASE <= s[1] < FLASH_BASE + FLASH_SIZE]
    zero_init = [s for s in in_ram if s[3] == "NOBITS" and s[1] + s[2] <= stack_bottom]

    if sp % 8:
        problems.append("__initial_sp 0x%08x is not 8-byte aligned" % sp)
    if not zero_init:
        problems.append("no zero-initialised data section below the stack")
    elif max(s[1] + s[2] for s in zero_init) != stack_bottom:
        end = max(s[1] + s[2] for s in zero_init)
        problems.append("the stack 0x%08x-0x%08x does not start at the end of .bss 0x%08x" % (stack_bottom, sp, end))
    for name, address, size, _, _ in in_ram:
        if size and address < sp and address + size > stack_bottom and not (address == stack_bottom and size == STACK_SIZE):
            problems.append("%s (0x%08x, %d bytes) overlaps the stack block" % (name, address, size))
        if size and address + size > sp:
            problems.append("%s lies above the initial stack pointer" % name)
    # The clock values the hardware layer starts from.
    for name, expected in (("SystemCoreClock", (16000000).to_bytes(4, "little")),
                           ("AHBPrescTable", bytes([0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9])),
                           ("APBPrescTable", bytes([0, 0, 0, 0, 1, 2, 3, 4]))):
        value = image.bytes(image.value(name), len(expected))
        if value != expected:
            problems.append("%s starts as %s, expected %s" % (name, value.hex(" "), expected.hex(" ")))
    for name in sorted(HEAP_SYMBOLS & image.symbols.keys()):
        problems.append("heap symbol %s is linked in" % name)
    for name, *_ in image.sections:
        if "heap" in name.lower():
            problems.append("heap section %s in the image" % name)

    loaded_in_ram = sum(s[2] for s in in_ram if s[3] != "NOBITS")
    flash = sum(s[2] for s in in_flash) + loaded_in_ram
    ram = sum(s[2] for s in in_ram)
    print("flash: %d bytes of %d (%.1f%%)" % (flash, FLASH_SIZE, 100.0 * flash / FLASH_SIZE))
    print("RAM:   %d bytes of %d (%.1f%%): data %d, bss %d, stack %d; initial SP 0x%08x"
          % (ram, RAM_SIZE, 100.0 * ram / RAM_SIZE, loaded_in_ram, sum(s[2] for s in zero_init),
             STACK_SIZE, sp))
    return problems


# ---- stack -------------------------------------------------------------------


class CallGraph:
    """Frames and calls: from GCC's call-graph files (the -fstack-usage figures)
    for the firmware's own code, from the disassembly for everything else."""

    FP_INSN = re.compile(r"\tv[a-z0-9.]+\s")
    BASIC_FRAME = 8 * 4 + 4      # exception entry: 8 words, plus 4 bytes of re-alignment
    EXTENDED_FRAME = 26 * 4 + 4  # the same with the floating-point context

    def __init__(self, image, objects, callgraph=None):
        self.image = image
        self.frame = {}    # key -> bytes
        self.source = {}   # key -> "su" or "disassembly"
        self.calls = {}    # key -> set of keys
        self.label = {}    # key -> readable name
        self.by_symbol = {}  # ELF symbol name -> key
        address_taken = set()
        for obj in objects:
            if obj.endswith(".s.obj") or obj.endswith(".s.o"):
                continue
            if callgraph is None:
                self._read_callgraph(re.sub(r"\.(obj|o)$", ".ci", obj))
            address_taken |= self._address_taken(obj)
        if callgraph is not None:
            self._read_callgraph(callgraph)
        self.indirect_targets = {self.by_symbol.get(name, name) for name in address_taken}
        listing = image.tool("objdump", "-d", "--no-show-raw-insn", image.elf)
        self.listing = listing
        self.uses_fp = bool(self.FP_INSN.search(listing))

    def _read_callgraph(self, path):
        try:
            text = open(path).read()
        except OSError:
            raise SystemExit("FAIL: no call graph %s; the objects must be built with -fcallgraph-info=su" % path)
        for m in re.finditer(r'node: \{ title: "([^"]+)" label: "([^"]*)"', text):
            key, label = m.group(1), m.group(2)
            usage = re.search(r"\\n(\d+) bytes \(([a-z,]+)\)$", label)
            if not usage:
                continue  # declared here, defined elsewhere
            if usage.group(2) not in ("static", "dynamic,bounded"):
                raise SystemExit("FAIL: %s has a %s stack frame" % (key, usage.group(2)))
            self.frame[key] = int(usage.group(1))
            self.source[key] = "su"
            self.label[key] = key.rsplit(":", 1)[-1]
            self.calls.setdefault(key, set())
            self.by_symbol[key.rsplit(":", 1)[-1]] = key
        for m in re.finditer(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', text):
            self.calls.setdefault(m.group(1), set()).add(m.group(2))

    def _address_taken(self, obj):
        """Functions whose address an object stores: the possible targets of
        an indirect call. The vector table's own references are the roots."""
        functions = set()
        for line in self.image.tool("readelf", "-s", "-W", obj).splitlines():
            fields = line.split()
            if len(fields) == 8 and fields[3] == "FUNC":
                functions.add(fields[7])
        taken = set()
        section = ""
        for line in self.image.tool("readelf", "-r", "-W", obj).splitlines():
            m = re.match(r"Relocation section '\.rel\.?a?(\S*)'", line)
            if m:
                section = m.group(1)
                continue
            fields = line.split()
            if len(fields) >= 5 and section != ".isr_vector" and not section.startswith(".ARM.exidx"):
                kind, name = fields[2], fields[4]
                is_function = name in functions or self.image.symbols.get(name, (0, 0, ""))[2] == "FUNC"
                if kind not in ("R_ARM_THM_CALL", "R_ARM_THM_JUMP24", "R_ARM_THM_JUMP19", "R_ARM_CALL",
                                "R_ARM_JUMP24") and is_function:
                    taken.add(name)
        return taken

    def key(self, name):
        return self.by_symbol.get(name, name)

    def _disassemble(self, name):
        if name not in self.image.symbols:
            raise SystemExit("FAIL: %s is called but not in the image" % name)
        value, size, _, _ = self.image.symbols[name]
        start = value & ~1
        body = []
        inside = False
        for line in self.listing.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
            if m:
                address = int(m.group(1), 16)
                inside = start <= address < start + size
                if inside:
                    body.append(m.group(2))
        frame = 0
        calls = set()
        for insn in body:
            regs = re.match(r"(push|stmdb\s+sp!,|vpush)\s*\{([^}]*)\}", insn.replace("push.w", "push"))
            if regs:
                count = sum(self._register_count(r) for r in regs.group(2).split(","))
                frame += count * (8 if regs.group(2).strip().startswith("d") else 4)
            sub = re.match(r"sub(?:w|\.w)?\s+sp,\s*(?:sp,\s*)?#(\d+)", insn)
            if sub:
                frame += int(sub.group(1))
            if re.match(r"sub(?:\.w)?\s+sp,\s*(?:sp,\s*)?r", insn):
                raise SystemExit("FAIL: %s sizes its stack frame at run time" % name)
            if re.match(r"(blx|bx)\s+(r\d+|ip|sl|fp)", insn):
                raise SystemExit("FAIL: %s makes an indirect call the check cannot follow" % name)
            branch = re.match(r"b[a-z]*(?:\.[wn])?\s+([0-9a-f]+) <", insn)
            if branch:
                target = int(branch.group(1), 16)
                if not start <= target < start + size:
                    callee = self.image.function_at(target)
                    if callee is None:
                        raise SystemExit("FAIL: %s branches to 0x%x, outside any function" % (name, target))
                    calls.add(self.key(callee))
        self.frame[name] = frame
        self.source[name] = "disassembly"
        self.calls[name] = calls
        self.label[name] = name

    def demangle(self, names):
        out = self.image.tool("c++filt", *names).splitlines()
        return dict(zip(names, out))

    @staticmethod
    def _register_count(item):
        item = item.strip()
        if "-" in item:
            first, last = item.split("-")
            return int(last.strip()[1:]) - int(first.strip()[1:]) + 1
        return 1 if item else 0

    def worst(self, key, path=()):
        """Deepest stack from the entry of key on: (bytes, chain of keys)."""
        if key in path:
            raise SystemExit("FAIL: recursion through %s" % " > ".join(path + (key,)))
        if key not in self.frame:
            self._disassemble(key)
        deepest, chain = 0, ()
        for callee in sorted(self.calls[key]):
            targets = self.indirect_targets if callee == "__indirect_call" else {self.key(callee)}
            for target in sorted(targets):
                depth, sub = self.worst(target, path + (key,))
                if depth > deepest:
                    deepest, chain = depth, sub
        return self.frame[key] + deepest, (key,) + chain

    def describe(self, chain):
        names = self.demangle([self.label[k] for k in chain])
        short = {k: re.sub(r"\(.*", "", names[self.label[k]].replace("(anonymous namespace)", "{anonymous}"))
                 for k in chain}
        return " > ".join("%s %d%s" % (short[k], self.frame[k],
                                         "" if self.source[k] == "su" else " [disassembly]") for k in chain)


def check_stack(image, objects, callgraph=None):
    graph = CallGraph(image, objects, callgraph)
    exception_frame = CallGraph.EXTENDED_FRAME if graph.uses_fp else CallGraph.BASIC_FRAME
    words = image.words(FLASH_BASE, VECTOR_WORDS)
    roots = sorted({image.function_at(w & ~1) for w in words[2:] if w} - {None, "HardFault_Handler"})

    main_depth, main_chain = graph.worst(graph.key("main"))
    handler_depth, handler_chain = max(graph.worst(graph.key(r)) for r in roots)
    fault_depth, fault_chain = graph.worst(graph.key("HardFault_Handler"))
    total = main_depth + handler_depth + exception_frame + fault_depth + exception_frame

    print("main loop:      %4d  %s" % (main_depth, graph.describe(main_chain)))
    print("one handler:    %4d  %s + exception entry %d" % (handler_depth + exception_frame,
                                                            graph.describe(handler_chain), exception_frame))
    print("hard-fault path:%4d  %s + exception entry %d" % (fault_depth + exception_frame,
                                                            graph.describe(fault_chain), exception_frame))
    print("worst case:     %4d bytes of the %d-byte stack%s" % (total, STACK_SIZE,
          "" if graph.uses_fp else " (no floating-point instruction in the image: basic exception frames)"))
    return [] if total <= STACK_SIZE else ["worst-case stack %d bytes exceeds %d" % (total, STACK_SIZE)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=("vectors", "memory", "stack"))
    parser.add_argument("--elf", required=True)
    parser.add_argument("--binutils-prefix", default="arm-none-eabi-")
    parser.add_argument("--objects", help="file listing the firmware's object files, one a line")
    parser.add_argument("--callgraph", help="the call graph of the link-time optimised image, in place of the objects'")
    args = parser.parse_args()

    image = Image(args.elf, args.binutils_prefix)
    objects = []
    if args.objects:
        objects = [line.strip() for line in open(args.objects) if line.strip()]
    if args.check == "vectors":
        startup = [o for o in objects if re.search(r"startup_[^/]*\.s\.(obj|o)$", o)]
        if len(startup) != 1:
            raise SystemExit("FAIL: --objects must list exactly one start-up object")
        problems = check_vectors(image, startup[0])
    elif args.check == "memory":
        problems = check_memory(image)
    else:
        if not objects:
            raise SystemExit("FAIL: the stack check needs --objects")
        problems = check_stack(image, objects, args.callgraph)
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
