// What the processor reports, read once at start-up. Every kernel that has a
// vector form asks here, so the choice is made at run time from one probe.
// AMX is deliberately absent: these machines report it, but it traps.
#pragma once

namespace velquarin::whisper {

struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512vl = false;
  bool avx512bw = false;
  bool avx512vnni = false;  // EVEX vpdpbusd, usable on 256-bit vectors with avx512vl
  bool avx512vbmi = false;  // vpermb: any byte of a 512-bit register to any place
  bool gfni = false;        // gf2p8affineqb: any bit matrix applied to every byte
  bool avxVnni = false;     // VEX vpdpbusd
};
const CpuFeatures& cpuFeatures();

}  // namespace velquarin::whisper
