#pragma once

// The commands of korvex-update-cli and what they share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliIo.h"
#include "package/Package.h"
#include "support/VersionText.h"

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
// The codes inspect gives as the reason it does not accept a package: one for
// each refusal of reading the file and of the package's own check.
std::vector<std::string> InspectReasonCodes();

// A JSON string literal, quotes included, that is strictly valid UTF-8 and
// holds no control or format character raw: `"`, `\`, the C0, DEL and C1
// controls and the format characters (Unicode's Cf, the bidirectional
// controls among them) are escaped, and each byte that is not part of
// well-formed UTF-8 is written as U+FFFD (docs/cli.md says why).
std::string JsonString(const std::string& text);
// A text as part of one line of output: each control character (C0, DEL, C1),
// each format character (Unicode's Cf, such as U+202E, which shows the rest of
// the line right to left) and each byte that is not part of well-formed UTF-8
// is written as \xHH, byte by byte, so that a path or a file name can neither
// end the line, add a field to it, drive the terminal nor show as another
// name. Well-formed text otherwise, the backslash included, is kept.
std::string LineText(const std::string& text);
// LineText for each line of a text of several lines, its line ends kept: for
// the core's own texts, such as the version question, which hold no names.
std::string LinesText(const std::string& text);

// "2.00", "2.00 beta3", "no version" (kNoVersionWord).
std::string VersionWithBeta(std::uint32_t versionWord);

}  // namespace korvex::cli
