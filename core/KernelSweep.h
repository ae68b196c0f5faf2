// The kernel's sweep, included by Kernel.cpp once for each instruction set it
// is compiled for (SSE2, and AVX2 under a target pragma), each time inside its
// own namespace with Vector defined: the width, a load, a store, and the mask
// of the bytes that may need work.

template <bool CrLf, bool Utf8>
std::size_t sweep(SweepState& state, const unsigned char* p, std::size_t n, char* out) {
    // A copy of its own, which no write to the output can alias: it stays in registers.
    SweepState s = state;
    char* o = out;
    std::size_t i = 0;

    if (Utf8 && s.pendingLead) {
        if (const int e = utf8Entity(s.pendingLead, p[0]); e >= 0) {
            o = put(o, kEntities[static_cast<std::size_t>(e)]);
            ++s.replaced;
            i = 1;
        } else {
            *o++ = static_cast<char>(s.pendingLead);
        }
        s.pendingLead = 0;
    }

    // A whole vector at a time: copy it, keep the bytes before the first one
    // that may need work, handle that one, go on right after it.
    if constexpr (Vector::kWidth > 0) {
        const auto stops = Vector::stops(*s.stops);
        while (n - i >= Vector::kWidth) {
            const auto v = Vector::load(p + i);
            Vector::store(o, v);
            typename Vector::Mask special = Vector::template special<CrLf, Utf8>(v, stops);
            if (!special) {
                o += Vector::kWidth;
                i += Vector::kWidth;
                continue;
            }
            if (n - i < 2 * Vector::kWidth) {  // near the end: one stop, then look again
                const auto plain = static_cast<std::size_t>(std::countr_zero(special));
                o += plain;
                i += plain;
                i += handleByte<CrLf, Utf8>(s, p, i, n, o);
                continue;
            }
            // Every stop of this vector from its mask; the bytes between are
            // copied a vector at a time (the input goes on for at least that).
            const std::size_t base = i;
            do {
                const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(special));
                Vector::store(o, Vector::load(p + i));
                o += at - i;
                i = at + handleByte<CrLf, Utf8>(s, p, at, n, o);
                const std::size_t used = i - base;
                special = used >= Vector::kWidth ? 0 : special & (~typename Vector::Mask{0} << used);
            } while (special);
            if (i < base + Vector::kWidth) {
                Vector::store(o, Vector::load(p + i));
                o += base + Vector::kWidth - i;
                i = base + Vector::kWidth;
            }
        }
    }
    if constexpr (std::endian::native == std::endian::little) {
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            std::memcpy(o, p + i, 8);
            const std::uint64_t special = specialBytes<CrLf>(word);
            if (!special) {
                o += 8;
                i += 8;
                continue;
            }
            const auto plain = static_cast<std::size_t>(__builtin_ctzll(special)) / 8;
            o += plain;
            i += plain;
            i += handleByte<CrLf, Utf8>(s, p, i, n, o);
        }
    }
    while (i < n) i += handleByte<CrLf, Utf8>(s, p, i, n, o);

    s.previous = p[n - 1];
    state = s;
    return static_cast<std::size_t>(o - out);
}

std::size_t sweepAny(SweepState& s, bool crlf, bool utf8, const unsigned char* p, std::size_t n, char* out) {
    if (utf8) return crlf ? sweep<true, true>(s, p, n, out) : sweep<false, true>(s, p, n, out);
    return crlf ? sweep<true, false>(s, p, n, out) : sweep<false, false>(s, p, n, out);
}
