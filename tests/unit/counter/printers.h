// Readable failure messages for the counting records.
#pragma once

#include <ostream>

#include "counter/namescan.h"
#include "counter/scan.h"

namespace counter {

inline void PrintTo(const NbStat& s, std::ostream* os) {
  *os << "{name=\"" << s.name << "\" workgroup=\"" << s.workgroup << "\" mac=\"" << s.mac << "\"}";
}
inline void PrintTo(const NsRow& r, std::ostream* os) {
  *os << "{" << r.ip << " name=\"" << r.name << "\" mac=\"" << r.mac << "\" workgroup=\"" << r.workgroup
      << "\" rdns=\"" << r.rdns << "\" alive=" << r.alive << " via=\"" << r.via << "\"}";
}
inline void PrintTo(const AliveHost& h, std::ostream* os) { *os << h.ip << "/" << h.via; }

}  // namespace counter
