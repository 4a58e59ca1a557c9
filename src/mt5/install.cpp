#include "mt5/install.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "mt5/fault.h"
#include "mt5/pe.h"
#include "platform/fs.h"
#include "platform/known_folders.h"

namespace kvn::mt5 {
namespace {

std::string statusLine(int code) {
  const char* text = "";
  switch (code) {
    case 301:
      text = "Moved Permanently";
      break;
    case 302:
      text = "Found";
      break;
    case 400:
      text = "Bad Request";
      break;
    case 403:
      text = "Forbidden";
      break;
    case 404:
      text = "Not Found";
      break;
    case 500:
      text = "Internal Server Error";
      break;
    case 502:
      text = "Bad Gateway";
      break;
    case 503:
      text = "Service Unavailable";
      break;
    default:
      break;
  }
  return *text ? Format("%d %s", code, text) : Format("%d", code);
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Error unverified(std::string_view why) {
  return MakeFault(kDownload, Error::Wrapping(Format("%s: %s", ErrInstallerUnverified.Text(), why),
                                              ErrInstallerUnverified));
}

}  // namespace

Result<fs::path> downloadSetup(const Context& ctx, api::Transport& transport,
                               const InstallerSource& source, log::Logger& logger) {
  logger.Log(log::Level::kInfo, "downloading MetaTrader 5 installer", {});
  api::HttpRequest req{"GET", source.url, {}, std::nullopt};
  auto answer = transport.Send(ctx, req, kMaxInstallerBytes);
  if (!answer.ok()) {
    if (Is(answer.error(), ErrCanceled) || Is(answer.error(), ErrDeadlineExceeded)) {
      return answer.error();
    }
    return MakeFault(kDownload, Errorf("mt5: downloading installer: %w", answer.error()));
  }
  if (answer->status != 200) {
    return MakeFault(kDownload,
                     Errorf("mt5: installer download returned %s", statusLine(answer->status)));
  }
  if (answer->body_error) {
    return MakeFault(kDownload, Errorf("mt5: downloading installer: %w", *answer->body_error));
  }
  const std::string& body = answer->body;
  if (answer->at_limit) return unverified("larger than any installer");
  if (auto len = answer->Header("Content-Length"); len && *len != std::to_string(body.size())) {
    return unverified("the download broke off");
  }
  if (source.size != 0 && body.size() != source.size) return unverified("size differs");
  if (!source.sha256.empty() && sha256Hex(body) != source.sha256)
    return unverified("digest differs");

  auto& fsys = platform::DefaultFS();
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1)
    return MakeFault(kDownload, Errorf("mt5: no random source"));
  std::string name = "kvn-mt5setup-";
  for (unsigned char c : rnd) name += Format("%02x", c);
  const fs::path path = platform::TempDir() / (name + ".exe");
  if (Status s = fsys.CreateExclusive(path, body, 0700); !s.ok()) {
    return MakeFault(kDownload, Errorf("mt5: %w", s.error()));
  }
  if (!whole(path)) {
    (void)fsys.Remove(path);  // never started
    return unverified("not a whole Windows program");
  }
  return path;
}

}  // namespace kvn::mt5
