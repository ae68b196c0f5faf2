// The conversion kernel: one left-to-right sweep that writes each listed
// character as its entity and, when asked, every line break as CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace amperize {

enum class Encoding { Windows1252, Utf8 };
enum class LineBreaks { CrLf, Keep };

// Converts a text handed over in blocks of any size. A CR or a UTF-8 lead byte
// at the end of a block is held back until the next block (or finish()) shows
// what follows it, so the output never depends on where the blocks are cut.
class StreamConverter {
public:
    StreamConverter(Encoding encoding, LineBreaks lineBreaks);

    // Appends the converted block to out.
    void feed(std::string_view block, std::string& out);
    // Appends whatever was held back; call once after the last block.
    void finish(std::string& out);
    // Characters replaced by an entity so far.
    std::size_t replaced() const { return replaced_; }

private:
    const unsigned char* classes_;
    bool pendingCr_ = false;
    unsigned char pendingLead_ = 0;
    std::size_t replaced_ = 0;
};

// Appends the line (which holds no line break) to out with every listed
// character replaced; returns how many were replaced.
std::size_t convertLine(std::string_view line, std::string& out,
                        Encoding encoding = Encoding::Windows1252);

// The converted line on its own.
std::string convertedLine(std::string_view line, Encoding encoding = Encoding::Windows1252);

}  // namespace amperize
