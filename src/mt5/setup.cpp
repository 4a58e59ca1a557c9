/*
 * Installs and removes the bridge expert in a MetaTrader 5 data folder by plain file edits, and
 * answers questions about that set-up. configure drives the install: it checks inputs and
 * credentials, writes the expert file, lays the custom host symbol when it can, places one expert
 * block on a chart of the last-used chart profile, then patches common.ini from the lines it read
 * before hosting. Chart and ini edits are pure line transforms (insertExpert, stripExpert,
 * patchCommonLines) wrapped by UTF-16 reads and writes. The public queries resolve a configured
 * path to a data folder and fall back to false or empty on any failure.
 */
#include "mt5/setup.h"

#include <algorithm>
#include <random>
#include <set>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/pe.h"
#include "mt5/terminal.h"
#include "platform/fs.h"
#include "platform/local_time.h"

namespace kvn::mt5 {
namespace {

// Every file operation in this file goes through this one accessor, so all of them share the
// default file system.
platform::FileSystem& fsys() {
  return platform::DefaultFS();
}

fs::path expertsDir(const fs::path& d) {
  return d / "MQL5" / "Experts";
}
fs::path chartsRoot(const fs::path& d) {
  return d / "MQL5" / "Profiles" / "Charts";
}
fs::path commonIni(const fs::path& d) {
  return d / "config" / "common.ini";
}

// The chart-profile folders below MQL5/Profiles/Charts, in listing order.
Result<std::vector<fs::path>> chartProfiles(const fs::path& data_dir) {
  // A missing Charts folder means no profiles yet, so it gives an empty list rather than an error;
  // any other listing error is passed on.
  auto names = fsys().List(chartsRoot(data_dir));
  if (!names.ok()) {
    if (Is(names.error(), platform::ErrNotExist)) return std::vector<fs::path>{};
    return names.error();
  }
  std::vector<fs::path> out;
  for (const auto& n : *names) {
    // Plain files directly below Charts are skipped; only subfolders count as chart profiles.
    if (isDir(chartsRoot(data_dir) / n)) out.push_back(chartsRoot(data_dir) / n);
  }
  return out;
}

// Rejects bytes below 0x20 and DEL (0x7F), so CR and LF cannot split a value across ini lines;
// bytes from 0x80 up, such as UTF-8 text, pass.
bool controlFree(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The section of each line: the last line before it whose trimmed text begins "[".
template <class F>
void walkSections(const Lines& lines, F visit) {
  // Header lines themselves are visited with an empty section, so callers never filter a header as
  // if it belonged to its own section. The section view points into lines and is valid only while
  // they live.
  std::string_view section;
  for (const auto& line : lines) {
    const std::string_view t = Trim(line);
    if (t.starts_with('[')) {
      section = t;
      visit(line, t, std::string_view());
      continue;
    }
    visit(line, t, section);
  }
}

// The data folder of a configured path, or "" when there is none.
fs::path dataDirOf(std::string_view path) {
  // Either step failing, an unresolvable executable or no data folder for it, gives the same empty
  // path, which every query treats as nothing set up.
  const std::string exe = Resolve(path);
  if (exe.empty()) return {};
  auto dir = DataDir(exe);
  return dir.ok() ? *dir : fs::path();
}

std::string buildSymbols() {
  // Builds a zeroed 4096-byte block and places each ASCII character at an even offset, leaving the
  // odd byte after it zero. For example, "Sy" put at 0 fills bytes 0 and 2.
  std::string b(4096, '\0');
  auto put = [&](std::size_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) b[at + 2 * i] = text[i];
  };
  put(0, "SymbolsCustom");
  put(512, kHostSymbol);
  put(640, "Korvane Bridge Connector");
  return b;
}

}  // namespace

// The compiled expert cannot be built on this machine (it needs MetaQuotes' compiler):
// the program carries a stand-in with the EX5 mark that the set-up writes and compares byte
// for byte like the real one; the simulated expert takes its place in tests.
std::string_view EmbeddedExpert() {
  static const std::string kExpert =
      std::string("EX5\0", 4) + "KorvaneBridge 1.24: bridge expert for Korvane (stand-in build)";
  return kExpert;
}

// The definition of the host symbol in MetaTrader's custom-symbols layout: a UTF-16
// header naming it SymbolsCustom and the symbol KVN_BRIDGE; compared only byte for byte.
std::string_view EmbeddedSymbols() {
  static const std::string kSymbols = buildSymbols();
  return kSymbols;
}

// Creates MQL5/Experts if needed, then writes the expert only when the file is missing, unreadable
// or differs byte for byte. A matching file is left untouched.
Status EnsureEA(const fs::path& data_dir) {
  const fs::path dir = expertsDir(data_dir);
  if (Status s = fsys().MakeDirs(dir, kFolderMode); !s.ok()) {
    return MakeFault(kSetup, Errorf("mt5: %w", s.error()));
  }
  const fs::path file = dir / "KorvaneBridge.ex5";
  if (auto have = fsys().ReadFile(file); have.ok() && *have == EmbeddedExpert()) return {};
  // Writes through a temporary name and a rename, so a failed write never leaves a half-written
  // expert in place.
  if (Status s = platform::WriteFileAtomic(fsys(), file, EmbeddedExpert(), kPlainFile,
                                           "KorvaneBridge.ex5.kvn-tmp");
      !s.ok()) {
    return MakeFault(kSetup, Errorf("mt5: writing expert: %w", s.error()));
  }
  return {};
}

bool EAInstalled(const fs::path& data_dir) {
  // Only checks that the file exists, not that its bytes match the embedded expert.
  return present(expertsDir(data_dir) / "KorvaneBridge.ex5");
}

// Returns true when the host symbol's history folder already exists. It returns false when the
// terminal already has a symbols.custom.dat that this code did not lay, and that file is never
// overwritten. Otherwise it writes the symbols file, the ticks and history folders, and an empty
// history file for the current local year.
Result<bool> ensureCustomSymbol(const fs::path& data_dir, TimePoint now) {
  const fs::path bases = data_dir / "bases";
  const fs::path history = bases / "Custom" / "history" / std::string(kHostSymbol);
  if (present(history)) return true;
  if (present(bases / "symbols.custom.dat")) return false;
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(bases, kFolderMode));
  KVN_RETURN_IF_ERROR(platform::WriteFileAtomic(fsys(), bases / "symbols.custom.dat",
                                                EmbeddedSymbols(), kPlainFile,
                                                "symbols.custom.dat.tmp"));
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(bases / "Custom" / "ticks", kFolderMode));
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(history, kFolderMode));
  // The history file is named after the year of now in local time, formatted with %d, so a
  // clock-driven test controls the name.
  const auto year = platform::LocalAt(now).year;
  KVN_RETURN_IF_ERROR(
      fsys().WriteFile(history / Format("%d.hcc", year), "", kPlainFile, /*sync=*/false));
  return true;
}

// Every step is best effort. The host symbol's history and ticks folders go whatever they hold.
void removeCustomSymbol(const fs::path& data_dir) {
  const fs::path bases = data_dir / "bases";
  (void)fsys().RemoveAll(bases / "Custom" / "history" / std::string(kHostSymbol));  // ignored
  (void)fsys().RemoveAll(bases / "Custom" / "ticks" / std::string(kHostSymbol));    // ignored
  // The symbols file is removed only when its bytes equal the embedded ones, so a terminal's own
  // custom-symbols file survives.
  if (auto have = fsys().ReadFile(bases / "symbols.custom.dat");
      have.ok() && *have == EmbeddedSymbols()) {
    (void)fsys().Remove(bases / "symbols.custom.dat");  // ignored: the user's file stays
  }
}

Status checkInputs(const ExpertInputs& in) {
  // An empty token is refused as well as any non-hex character. Both cases are also what keep the
  // token on one ini line.
  const bool hex = !in.Token.empty() && std::all_of(in.Token.begin(), in.Token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return MakeFault(kSetup, Errorf("mt5: the bridge token is not hexadecimal"));
  // Port 0, the struct's default, is refused here, so a caller must always set a real port.
  if (in.Port < 1 || in.Port > 65535) {
    return MakeFault(kSetup, Errorf("mt5: bridge port %d is out of range", in.Port));
  }
  // The link must match exactly: "Pipe" or "pipe " is refused.
  if (in.Link != "pipe" && in.Link != "socket") {
    return MakeFault(kSetup, Errorf("mt5: unknown bridge link %q", in.Link));
  }
  return {};
}

Status checkCredentials(const Credentials& c) {
  // Checks only the three fields written to or used by the terminal. Directory and Saved are not
  // checked.
  if (!controlFree(c.Login) || !controlFree(c.Server) || !controlFree(c.Password)) {
    return MakeFault(kSetup, Errorf("mt5: the login holds a line break or control character"));
  }
  return {};
}

Lines expertBlock(const ExpertInputs& in) {
  // The block ends with an empty string, so one blank line separates it from what follows once
  // inserted.
  return {"<expert>",
          "name=KorvaneBridge",
          "path=Experts\\KorvaneBridge.ex5",
          "expertmode=5",
          "<inputs>",
          "InpHost=127.0.0.1",
          "InpTransport=" + in.Link,
          Format("InpPort=%d", in.Port),
          "InpToken=" + in.Token,
          Format("InpOwner=%d", in.Owner),
          Format("InpProfile=%d", in.Profile),
          "InpMagic=20260831",
          "InpAccountPushSeconds=1",
          "</inputs>",
          "</expert>",
          ""};
}

Lines insertExpert(const Lines& lines, const Lines& block) {
  // Inserts before the first trimmed <window> or </chart> line, whichever comes first. In
  // chartTemplate that is <window>, after windows_total and its blank line. With neither present,
  // find_if gives end and the block is appended.
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    const auto t = Trim(l);
    return t == "<window>" || t == "</chart>";
  });
  Lines out(lines.begin(), at);
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), at, lines.end());
  return out;
}

std::pair<Lines, bool> stripExpert(const Lines& lines) {
  Lines out;
  bool dropped = false;
  // Walks blocks by index: i jumps to each block's closing line, so lines inside any expert block
  // are never rescanned as top-level lines.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i]) != "<expert>") {
      out.push_back(lines[i]);
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && Trim(lines[end]) != "</expert>") ++end;
    // An <expert> with no </expert> after it is copied out with all later lines unchanged, and
    // nothing is dropped. For example, [a, <expert>, name=KorvaneBridge] returns the same three
    // lines and false.
    if (end == lines.size()) {  // unclosed: everything to the end stays
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
      break;
    }
    bool ours = false;
    // A block counts as ours if any line inside it is exactly name=KorvaneBridge after trimming.
    // Every matching block is dropped, not just the first.
    for (std::size_t k = i + 1; k < end; ++k) ours = ours || Trim(lines[k]) == "name=KorvaneBridge";
    if (ours) {
      dropped = true;
    } else {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                 lines.begin() + static_cast<std::ptrdiff_t>(end + 1));
    }
    // Together with the loop's ++i, this resumes scanning on the line after </expert>.
    i = end;
  }
  return {out, dropped};
}

bool managedExpertsKey(std::string_view line) {
  const auto t = Trim(line);
  // These three keys in [Experts] are replaced wholesale by patchCommonLines. Any other key there
  // is kept.
  return t.starts_with("Enabled=") || t.starts_with("Account=") || t.starts_with("Profile=");
}

// Drops the managed [Experts] keys and, when a login is given, the [Common] Login and Server
// lines, then re-adds fresh values right after each section header. Missing sections are appended
// at the end. With an empty login, existing [Common] login lines stay untouched and no [Common]
// section is created.
Lines patchCommonLines(const Lines& lines, std::string_view login, std::string_view server) {
  Lines out;
  bool experts = false, common = false;
  walkSections(lines, [&](const std::string& line, std::string_view t, std::string_view section) {
    if (section == "[Experts]" && managedExpertsKey(line)) return;
    if (section == "[Common]" && !login.empty() &&
        (t.starts_with("Login=") || t.starts_with("Server="))) {
      return;
    }
    out.push_back(line);
    if (t == "[Common]") {
      common = true;
      if (!login.empty()) {
        out.push_back("Login=" + std::string(login));
        out.push_back("Server=" + std::string(server));
      }
    } else if (t == "[Experts]") {
      experts = true;
      // A file with two [Experts] headers gets the three managed lines under each one.
      out.insert(out.end(), {"Enabled=1", "Account=0", "Profile=0"});
    }
  });
  if (!experts) out.insert(out.end(), {"[Experts]", "Enabled=1", "Account=0", "Profile=0"});
  if (!common && !login.empty()) {
    out.insert(out.end(),
               {"[Common]", "Login=" + std::string(login), "Server=" + std::string(server)});
  }
  return out;
}

Lines forgetLoginLines(const Lines& lines) {
  Lines out;
  walkSections(lines, [&](const std::string& line, std::string_view t, std::string_view section) {
    if (section == "[Common]" && (t.starts_with("Login=") || t.starts_with("Server="))) return;
    out.push_back(line);
  });
  return out;
}

std::pair<std::string, std::string> lastAccount(const Lines& lines) {
  std::string login, server;
  walkSections(lines, [&](const std::string&, std::string_view t, std::string_view section) {
    if (section != "[Common]") return;
    // Later lines overwrite earlier ones, so the last Login= and Server= in [Common] win. Login=0
    // or no login gives an empty pair.
    if (t.starts_with("Login=")) login = t.substr(6);
    if (t.starts_with("Server=")) server = t.substr(7);
  });
  if (login.empty() || login == "0") return {};
  return {login, server};
}

std::string profileLast(const Lines& lines) {
  std::string found;
  walkSections(lines, [&](const std::string&, std::string_view t, std::string_view section) {
    // Takes the first non-empty ProfileLast= value in [Charts]. A bare ProfileLast= is skipped,
    // and with no value at all the profile is "Default".
    if (found.empty() && section == "[Charts]" && t.starts_with("ProfileLast=") && t.size() > 12) {
      found = t.substr(12);
    }
  });
  return found.empty() ? "Default" : found;
}

std::vector<fs::path> chartFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  // A listing error yields an empty list, which callers treat as a profile with no charts.
  auto names = fsys().List(folder);
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    const std::string lower = ToLowerASCII(n);
    if (!lower.starts_with("chart") || !lower.ends_with(".chr") || isDir(folder / n)) continue;
    out.push_back(folder / n);
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return out;
}

std::string nextChartName(const std::vector<fs::path>& charts) {
  std::uint64_t highest = 0;
  for (const auto& c : charts) {
    const std::string lower = ToLowerASCII(c.filename().string());
    // Takes the text between the 5-letter "chart" and the 4-letter ".chr". For chart07.chr, of
    // length 11, substr(5, 2) is "07". Names of length 9 or less, such as chart.chr, have no
    // number.
    if (lower.size() <= 9) continue;
    const std::string digits = lower.substr(5, lower.size() - 9);
    // Skips names whose middle is not 1 to 9 ASCII digits, which keeps stoull from throwing or
    // overflowing.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; })) {
      continue;
    }
    highest = std::max<std::uint64_t>(highest, std::stoull(digits));
  }
  // One past the highest number, zero-padded to two digits: after chart07.chr comes chart08.chr.
  // With no numbered charts the result is chart01.chr, and numbers past 99 simply grow wider.
  return Format("chart%02d.chr", highest + 1);
}

Lines chartTemplate(std::uint64_t id, std::string_view symbol) {
  Lines l = {"<chart>", Format("id=%d", id), "symbol=" + std::string(symbol),
             "description=Korvane Bridge Connector"};
  for (std::string_view s : {"period_type=1",
                             "period_size=1",
                             "digits=4",
                             "tick_size=0.000100",
                             "position_time=0",
                             "scale_fix=0",
                             "scale_fixed_min=0.000000",
                             "scale_fixed_max=0.000000",
                             "scale_fix11=0",
                             "scale_bar=0",
                             "scale_bar_val=1.000000",
                             "scale=16",
                             "mode=1",
                             "fore=0",
                             "grid=1",
                             "volume=3",
                             "scroll=1",
                             "shift=0",
                             "shift_size=22.077922",
                             "fixed_pos=0.000000",
                             "ticker=1",
                             "ohlc=0",
                             "one_click=0",
                             "one_click_btn=1",
                             "bidline=1",
                             "askline=0",
                             "lastline=0",
                             "days=0",
                             "descriptions=0",
                             "tradelines=1",
                             "tradehistory=1",
                             "window_left=473",
                             "window_top=104",
                             "window_right=843",
                             "window_bottom=295",
                             "window_type=1",
                             "floating=0",
                             "floating_left=0",
                             "floating_top=0",
                             "floating_right=0",
                             "floating_bottom=0",
                             "floating_type=1",
                             "floating_toolbar=1",
                             "floating_tbstate=",
                             "background_color=0",
                             "foreground_color=16777215",
                             "barup_color=65280",
                             "bardown_color=65280",
                             "bullcandle_color=0",
                             "bearcandle_color=16777215",
                             "chartline_color=65280",
                             "volumes_color=3329330",
                             "grid_color=10061943",
                             "bidline_color=10061943",
                             "askline_color=255",
                             "lastline_color=49152",
                             "stops_color=255",
                             "windows_total=1",
                             "",
                             "<window>",
                             "height=100.000000",
                             "objects=0",
                             "",
                             "<indicator>",
                             "name=Main",
                             "path=",
                             "apply=1",
                             "show_data=1",
                             "scale_inherit=0",
                             "scale_line=0",
                             "scale_line_percent=50",
                             "scale_line_value=0.000000",
                             "scale_fix_min=0",
                             "scale_fix_min_val=0.000000",
                             "scale_fix_max=0",
                             "scale_fix_max_val=0.000000",
                             "expertmode=0",
                             "fixed_height=-1",
                             "</indicator>",
                             "</window>",
                             "</chart>",
                             ""}) {
    l.emplace_back(s);
  }
  return l;
}

Status detachEA(const fs::path& data_dir) {
  // A read or write failure on any chart aborts the walk and returns the error, leaving charts
  // already rewritten as they are.
  KVN_ASSIGN_OR_RETURN(auto profiles, chartProfiles(data_dir));
  for (const auto& folder : profiles) {
    for (const auto& chart : chartFiles(folder)) {
      KVN_ASSIGN_OR_RETURN(Lines lines, readUTF16(chart));
      auto [kept, dropped] = stripExpert(lines);
      // Only charts that actually lost a bridge block are rewritten, owner-only because they held
      // the token.
      if (dropped) KVN_RETURN_IF_ERROR(writeUTF16(chart, kept, kPrivateFile));
    }
  }
  return {};
}

Status hostExpert(const fs::path& data_dir, std::string_view chart_profile,
                  std::string_view host_symbol, const ExpertInputs& in) {
  // Detaches the expert from every profile before adding it, so at most one chart in the data
  // folder carries the bridge block after this succeeds.
  KVN_RETURN_IF_ERROR(checkInputs(in));
  KVN_RETURN_IF_ERROR(detachEA(data_dir));
  const fs::path folder = chartsRoot(data_dir) / std::string(chart_profile);
  KVN_RETURN_IF_ERROR(fsys().MakeDirs(folder, kFolderMode));
  const auto charts = chartFiles(folder);
  const std::string symbol_line = "symbol=" + std::string(host_symbol);
  for (const auto& chart : charts) {
    KVN_ASSIGN_OR_RETURN(Lines lines, readUTF16(chart));
    // With a host symbol, only charts with that exact symbol line qualify. With "", any chart may
    // host.
    if (!host_symbol.empty() && !hasLine(lines, symbol_line)) continue;
    // A chart already running some expert is never given a second one.
    if (hasLine(lines, "<expert>")) continue;
    return writeUTF16(chart, insertExpert(lines, expertBlock(in)), kPrivateFile);
  }
  // Without a host symbol no chart is created, so a profile with no free chart is a fault.
  if (host_symbol.empty()) return NoChartFault(chart_profile);
  std::random_device rd;
  // Joins two 32-bit random draws and keeps the low 47 bits, so the id lies between 0 and 2^47−1.
  const std::uint64_t id = ((std::uint64_t{rd()} << 32) | rd()) & ((std::uint64_t{1} << 47) - 1);
  // The new chart file name follows the highest chart number already present in the folder.
  return writeUTF16(folder / nextChartName(charts),
                    insertExpert(chartTemplate(id, host_symbol), expertBlock(in)), kPrivateFile);
}

void removeHostCharts(const fs::path& data_dir) {
  auto profiles = chartProfiles(data_dir);
  if (!profiles.ok()) return;
  for (const auto& folder : *profiles) {
    for (const auto& chart : chartFiles(folder)) {
      auto lines = readUTF16(chart);
      // Removes the whole chart file of any chart showing KVN_BRIDGE in any profile, not only the
      // expert block. Unreadable charts are left alone.
      if (lines.ok() && hasLine(*lines, "symbol=KVN_BRIDGE")) {
        (void)fsys().Remove(chart);  // ignored: removal is best effort
      }
    }
  }
}

std::vector<std::string> hostedTokens(const fs::path& data_dir) {
  std::vector<std::string> out;
  auto profiles = chartProfiles(data_dir);
  if (!profiles.ok()) return out;
  for (const auto& folder : *profiles) {
    for (const auto& chart : chartFiles(folder)) {
      auto lines = readUTF16(chart);
      // Collects every InpToken= line of any chart that names the bridge, across all profiles. The
      // list may hold duplicates, and a token of another expert in the same file counts too.
      if (!lines.ok() || !hasLine(*lines, "name=KorvaneBridge")) continue;
      for (const auto& l : *lines) {
        if (auto t = Trim(l); t.starts_with("InpToken=")) out.emplace_back(t.substr(9));
      }
    }
  }
  return out;
}

std::vector<std::string> expertsIn(const fs::path& chart_profile_dir) {
  std::vector<std::string> out;
  for (const auto& chart : chartFiles(chart_profile_dir)) {
    auto lines = readUTF16(chart);
    if (!lines.ok()) continue;
    bool in_block = false;
    for (const auto& l : *lines) {
      const auto t = Trim(l);
      // Names are read only between <expert> and <inputs>, so an input line starting with name= is
      // not mistaken for an expert. The bridge's own name is excluded and each name appears once,
      // in first-seen order.
      if (t == "<expert>") {
        in_block = true;
      } else if (t == "<inputs>" || t == "</expert>") {
        in_block = false;
      } else if (in_block && t.starts_with("name=") && t.size() > 5 && t.substr(5) != kExpertName) {
        const std::string name(t.substr(5));
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
      }
    }
  }
  return out;
}

Status configure(const fs::path& install_path, const fs::path& data_dir,
                 const std::optional<Credentials>& creds, const ExpertInputs& in,
                 log::Logger& logger, const Clock& clock) {
  // All validation runs before the first write, so refused inputs or credentials leave the data
  // folder untouched.
  KVN_RETURN_IF_ERROR(checkInputs(in));
  if (creds) KVN_RETURN_IF_ERROR(checkCredentials(*creds));
  KVN_RETURN_IF_ERROR(EnsureEA(data_dir));
  std::string host(kHostSymbol);
  auto sym = ensureCustomSymbol(data_dir, clock.Now());
  // A failure to lay the host symbol is not fatal. Clearing host makes hostExpert accept any chart
  // without an expert, and fail with NoChartFault if none exists.
  if (!sym.ok()) {
    logger.Log(log::Level::kWarn, "could not install the bridge host symbol",
               {{"error", sym.error()}});
    host.clear();
  } else if (!*sym) {
    logger.Log(log::Level::kWarn,
               "terminal has custom symbols of its own — hosting the bridge on the first chart "
               "instead",
               {});
    host.clear();
  }
  // common.ini is read once. The same lines choose the chart profile and are the base for the
  // patched file written below, so both steps see one snapshot.
  KVN_ASSIGN_OR_RETURN(Lines ini, readUTF16(commonIni(data_dir)));
  // The expert is placed in the last-used profile from common.ini, or in "Default".
  KVN_RETURN_IF_ERROR(hostExpert(data_dir, profileLast(ini), host, in));
  const std::string login = creds ? creds->Login : "";
  const std::string server = creds ? creds->Server : "";
  if (Status s = fsys().MakeDirs(data_dir / "config", kFolderMode); !s.ok()) {
    return MakeFault(kSetup, Errorf("mt5: %w", s.error()));
  }
  // common.ini is written after the chart succeeds, so a hosting failure leaves the ini unchanged.
  if (Status s = writeUTF16(commonIni(data_dir), patchCommonLines(ini, login, server)); !s.ok()) {
    return MakeFault(kSetup, Errorf("mt5: writing common.ini: %w", s.error()));
  }
  logger.Log(log::Level::kInfo, "wrote the MetaTrader 5 setup",
             {{"data_dir", data_dir.string()},
              {"host", host},
              {"link", in.Link},
              {"build", terminalBuild(install_path)}});
  return {};
}

bool Ready(std::string_view path, std::string_view token) {
  // An empty token never counts as ready, even when a chart carries an empty InpToken.
  if (token.empty()) return false;
  const fs::path dir = dataDirOf(path);
  // Both the expert file and a chart carrying this exact token are needed.
  if (dir.empty() || !EAInstalled(dir)) return false;
  const auto tokens = hostedTokens(dir);
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

bool HostsOtherBridge(std::string_view path, std::string_view token) {
  const fs::path dir = dataDirOf(path);
  if (dir.empty()) return false;
  const auto tokens = hostedTokens(dir);
  // True only when at least one bridge token is hosted and none of them equals this token. No
  // hosted tokens at all is not another bridge.
  if (tokens.empty()) return false;
  return std::find(tokens.begin(), tokens.end(), token) == tokens.end();
}

bool SetupStale(std::string_view path) {
  const fs::path dir = dataDirOf(path);
  if (dir.empty()) return false;
  std::vector<fs::path> charts;
  auto ini = readUTF16(commonIni(dir));
  if (!ini.ok()) return false;
  // Only the last-used profile is checked, the same one configure writes into.
  charts = chartFiles(chartsRoot(dir) / profileLast(*ini));
  for (const auto& chart : charts) {
    auto lines = readUTF16(chart);
    if (!lines.ok() || !hasLine(*lines, "name=KorvaneBridge")) continue;
    // The first bridge chart decides: it is stale when it lacks the expertmode=5 line or any
    // InpTransport= line.
    return !hasLine(*lines, "expertmode=5") || !hasPrefixLine(*lines, "InpTransport=");
  }
  return false;
}

std::vector<std::string> OtherExperts(std::string_view path) {
  const fs::path dir = dataDirOf(path);
  if (dir.empty()) return {};
  // Like the other queries, an unreadable common.ini gives the empty answer rather than an error.
  auto ini = readUTF16(commonIni(dir));
  if (!ini.ok()) return {};
  return expertsIn(chartsRoot(dir) / profileLast(*ini));
}

std::pair<std::string, std::string> LastAccount(std::string_view path) {
  const fs::path dir = dataDirOf(path);
  if (dir.empty()) return {};
  auto ini = readUTF16(commonIni(dir));
  if (!ini.ok()) return {};
  // Returns the last [Common] login and server, or an empty pair when there is none or it is "0".
  return lastAccount(*ini);
}

}  // namespace kvn::mt5
