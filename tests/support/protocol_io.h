// A byte-stream protocol driven as its byte driver and its gate would drive it, for tests of the
// protocols on their own: received bytes in, the bytes it would send out, messages queued, counters.
#pragma once
#include <cstdint>
#include <vector>

#include "bdpoolapl.h"
#include "iprotapl.h"

namespace protio {

// Each byte as the byte driver hands it over.
inline void Feed(IProtocol* p, const std::vector<uint8_t>& bytes) {
    for (uint8_t x : bytes) p->RxDataHandler(x);
}
// Everything the protocol has to send now.
inline std::vector<uint8_t> Drain(IProtocol* p) {
    std::vector<uint8_t> out;
    uint8_t x;
    while (p->TxDataHandler(x) == EC_SUCCESS) out.push_back(x);
    return out;
}
// A message in a BD of the pool, queued as a gate queues it; the BD goes back to the pool.
inline ERROR_CODES_E Send(IProtocol* p, const std::vector<uint8_t>& text) {
    BD* bd = BdPool::Get();
    if (!text.empty()) bd->Copy((uint32_t)text.size(), const_cast<uint8_t*>(text.data()));
    ERROR_CODES_E r = p->Send(bd);
    BdPool::Put(bd);
    return r;
}
// The statistics record, T as the protocol's.
template <typename T>
T Stats(IProtocol* p) {
    T s;
    p->GetStats(reinterpret_cast<uint8_t*>(&s));
    return s;
}

}  // namespace protio
