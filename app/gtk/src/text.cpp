#include "text.hpp"

#include <fmt/format.h>

#include "kelvarin/app/json.hpp"

namespace kelvarin::gtk {

namespace {
constexpr std::size_t kTraceLimit = 4096;  // bytes of a reply or payload shown at trace level
}  // namespace

std::string clip(std::string_view text) {
    if (text.size() <= kTraceLimit) return std::string(text);
    return std::string(text.substr(0, kTraceLimit)) + "…";
}

std::string markup_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::string> page_asset(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return std::nullopt;
    std::string_view rest = uri.substr(kPageOrigin.size());
    auto cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    if (rest.empty() || rest.front() == '.') return std::nullopt;
    for (unsigned char c : rest) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(rest);
}

std::string mime_type(std::string_view asset) {
    auto ends = [&](std::string_view ext) { return asset.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

std::string envelope_ok(std::string_view value_json) {
    return fmt::format("{{\"ok\":true,\"value\":{}}}",
                       value_json.empty() ? std::string_view("null") : value_json);
}

std::string envelope_err(std::string_view text) {
    app::Json j = app::Json::object();
    j["ok"] = false;
    j["error"] = std::string(text);
    return app::write_json(j);
}

std::string icon_name(std::string_view app_name, const std::vector<std::uint8_t>& rgba,
                      std::uint32_t width, std::uint32_t height) {
    // FNV-1a over the size and the pixels.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (int i = 0; i < 4; ++i)
        mix(static_cast<std::uint8_t>(width >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        mix(static_cast<std::uint8_t>(height >> (8 * i)));
    for (auto b : rgba)
        mix(b);
    return fmt::format("{}-{:016x}", app_name, h);
}

const char* const kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__KELVARIN__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.kelvarin;
  const listeners = new Map();
  const text = (e) => (typeof e === "string" ? e : String((e && e.message) || e));
  const bridge = {
    invoke(name, args) {
      let message;
      try {
        message = JSON.stringify({ cmd: String(name), args: args === undefined || args === null ? {} : args });
      } catch (e) {
        return Promise.reject(text(e));
      }
      if (!port) return Promise.reject("chybí most aplikace");
      return port.postMessage(message).then((envelope) => {
        const r = JSON.parse(envelope);
        if (r.ok) return r.value;
        throw r.error;
      }).catch((e) => { throw text(e); });
    },
    listen(event, cb) {
      const key = String(event);
      if (!listeners.has(key)) listeners.set(key, []);
      const list = listeners.get(key);
      list.push(cb);
      return () => {
        const i = list.indexOf(cb);
        if (i >= 0) list.splice(i, 1);
      };
    },
    _emit(event, payload) {
      const list = listeners.get(String(event));
      if (!list) return;
      for (const cb of list.slice()) {
        try { cb(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__KELVARIN__", { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)JS";

const char* const kEmitFunction =
    "const b = window.__KELVARIN__; if (b) b._emit(n, JSON.parse(p)); return null;";

}  // namespace kelvarin::gtk
