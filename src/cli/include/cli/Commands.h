#pragma once

// The commands of korvex-update-cli and what they share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliIo.h"
#include "package/Package.h"

namespace korvex::cli {

inline constexpr const char* kProgram = "korvex-update-cli";

int RunList(const std::vector<std::string>& args, const CliIo& io);
int RunInfo(const std::vector<std::string>& args, const CliIo& io);
int RunInspect(const std::vector<std::string>& args, const CliIo& io);
int RunPack(const std::vector<std::string>& args, const CliIo& io);
int RunFlash(const std::vector<std::string>& args, const CliIo& io);

// "korvex-update-cli: text" on the error stream.
void Complain(const CliIo& io, const std::string& text);
// What a flash's exit status says of its pads: "updated", "update failed", ...
const char* FlashStatusWords(int status);
// A usage complaint with the way to --help; returns kExitUsage.
int UsageError(const CliIo& io, const std::string& text);

// A command's options: flags and valued options by name, positionals in order.
struct ParsedArgs {
    std::vector<std::string> positionals;
    std::map<std::string, std::string> values;  // valued options; flags map to ""
    bool Has(const std::string& name) const { return values.contains(name); }
};
// nullopt after a usage complaint.
std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args,
                                    const std::vector<std::string>& flags,
                                    const std::vector<std::string>& valued, const CliIo& io);

// Why the updater refuses a package, in words that name the file's problem:
// a directory, a missing file, the image that runs past the end and by how
// much. `package` is none when the file could not be read.
std::string PackageRefusal(const Package* package, const PackageCheck& check);

// A JSON string literal, quotes included, that is strictly valid UTF-8 and
// holds no control character raw: `"`, `\` and the C0, DEL and C1 controls
// are escaped, and each byte that is not part of well-formed UTF-8 is written
// as U+FFFD (docs/cli.md says why).
std::string JsonString(const std::string& text);
// A text as part of one line of output: each control character (C0, DEL, C1)
// and each byte that is not part of well-formed UTF-8 is written as \xHH, so
// that a path or a file name can neither end the line, add a field to it nor
// drive the terminal. Well-formed text, the backslash included, is kept.
std::string LineText(const std::string& text);
// LineText for each line of a text of several lines, its line ends kept: for
// the core's own texts, such as the version question, which hold no names.
std::string LinesText(const std::string& text);

// The version word of a pad whose version address is erased.
inline constexpr std::uint32_t kNoVersionWord = 0xFFFFFFFF;
// "2.00", "2.00 beta3", "no version".
std::string VersionWithBeta(std::uint32_t versionWord);

}  // namespace korvex::cli
