// Converting a stream that can be read only once (standard input).
#pragma once

#include "core/Encoding.h"
#include "core/Kernel.h"

#include <cstdio>
#include <string>

namespace amperize {

struct FilterResult {
    bool ok = false;
    bool writeFailed = false;  // the reason is the output's
    bool refused = false;      // left alone for what it holds
    std::string reason;
    EncodingDecision decision;
    std::size_t replaced = 0;
    std::size_t lineBreaks = 0;  // rewritten as CR LF
};

// Converts in to out (or, with out null, only counts), deciding the encoding
// exactly as for a file: the stream is read ahead as far as the decision needs,
// in memory up to a few MiB and then in a temporary file, and nothing is
// written before it is decided. The first failed write ends it; nothing more is
// read. Never throws for a failure of the streams or a refused text.
FilterResult filterStream(std::FILE* in, std::FILE* out, const EncodingChoice& choice, LineBreaks lineBreaks);

}  // namespace amperize
