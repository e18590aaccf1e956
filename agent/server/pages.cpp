/*
 * Builds the sign-in documents as strings by joining fixed pieces in order. page() wraps any body
 * in the frame (head, style sheet, logo, caption, footer with the escaped version), and formHTML,
 * doneHTML and connectedHTML each build such a body. Every variable text passes through htmlEscape
 * before it joins the markup; the fixed pieces are written already escaped. doneHTML reads the
 * user and organisation from the shared agent state under its lock.
 */
#include "agent/server/pages.h"

#include <mutex>

#include "agent/base/version.h"
#include "agent/main/state.h"
#include "config.h"

namespace kestralon {
namespace {

// Inlined into the head between kHeadStart and kHeadEnd, so the page needs no style sheet of its
// own from the server.
constexpr std::string_view kStyle =
    R"(:root{color-scheme:dark;--carbon:#1A1E21;--onix:#0D0E10;--cyan:#00E5FF;--cyan-deep:#00A3B8;--white:#FFFFFF;--gray:#A0AAB2;--surface:#15191c;--line:rgba(160,170,178,.18);--out:#FF5C7A}
*{box-sizing:border-box}
body{margin:0;background:radial-gradient(ellipse 60% 50% at 50% 0,rgba(0,229,255,.10),transparent 70%),var(--onix);color:var(--white);font:16px/1.55 Montserrat,"Segoe UI",system-ui,sans-serif;min-height:100vh;display:grid;place-items:center}
main{width:min(460px,92vw);background:var(--surface);border:1px solid var(--line);border-radius:18px;padding:30px 30px 24px;box-shadow:0 24px 60px rgba(0,0,0,.45)}
.brand{display:flex;align-items:center;justify-content:space-between;gap:12px;margin-bottom:22px}
.brand svg{height:38px;width:auto}
.brand span{font-family:"Space Grotesk","Segoe UI",system-ui,sans-serif;font-size:12px;letter-spacing:.14em;text-transform:uppercase;color:var(--gray)}
h1{font-size:22px;font-weight:700;letter-spacing:-.01em;margin:0 0 10px}
p{margin:0 0 12px;color:#D6DBE0}
label{display:block;margin:14px 0 0;font-family:"Space Grotesk",system-ui,sans-serif;font-size:13px;letter-spacing:.04em;color:var(--gray)}
input{display:block;width:100%;margin-top:6px;padding:12px 13px;border-radius:10px;border:1px solid rgba(160,170,178,.34);background:var(--onix);color:#fff;font:16px Montserrat,system-ui,sans-serif}
input:focus{outline:none;border-color:var(--cyan);box-shadow:0 0 0 3px rgba(0,229,255,.18)}
button{margin-top:20px;width:100%;padding:13px;border:0;border-radius:10px;background:var(--cyan);color:var(--onix);font:600 16px Montserrat,system-ui,sans-serif;letter-spacing:.01em;cursor:pointer}
button:hover{background:#33EBFF}
.err{background:rgba(255,92,122,.12);border:1px solid rgba(255,92,122,.5);color:#FFB4C2;padding:10px 12px;border-radius:10px}
.muted{color:var(--gray);font-size:12.5px;line-height:1.5;margin-top:14px}
footer{margin-top:18px;padding-top:12px;border-top:1px solid var(--line);font-family:"Space Grotesk",system-ui,sans-serif;font-size:11px;letter-spacing:.06em;color:var(--gray);display:flex;justify-content:space-between}
)";

// The font addresses come from macros in config.h, joined by string literal concatenation; the
// ampersands in the query are written as &amp; because they sit inside an HTML attribute.
constexpr std::string_view kHeadStart =
    "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<title>Kestralon · Computadora</title>\n"
    "<link rel=\"preconnect\" href=\"" KESTRALON_FONT_STATIC
    "\" crossorigin>\n"
    "<link rel=\"stylesheet\" href=\"" KESTRALON_FONT_SERVICE
    "/css2?family=Montserrat:wght@300;400;600;700&amp;family=Space+Grotesk:wght@400;500;700"
    "&amp;display=swap\">\n<style>\n";

// Ends the style element and head and opens main and the brand div, which kCaption closes after
// the logo.
constexpr std::string_view kHeadEnd = "</style>\n</head>\n<body>\n<main>\n<div class=\"brand\">";

// The kestrel symbol in cyan, then the name in white and cyan strokes.
constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2841.26 862.74" width="284.13" height="86.27" role="img" aria-label="Kestralon"><title>Kestralon</title>)"
    R"(<g id="simbolo" fill="#00E5FF">)"
    R"(<path d="M412 300C300 246 160 168 12 118C92 240 200 330 292 398L206 430L318 440L258 492L404 470Z"/>)"
    R"(<path d="M450 300C562 246 702 168 850 118C770 240 662 330 570 398L656 430L544 440L604 492L458 470Z"/>)"
    R"(<path d="M431 150C462 150 480 178 478 214C476 248 466 270 470 300C486 380 480 460 462 540L512 748C470 766 392 766 350 748L400 540C382 460 376 380 392 300C396 270 386 248 384 214C382 178 400 150 431 150Z"/>)"
    R"(<path d="M417 160L431 116L445 160Z"/></g>)"
    R"(<g id="wordmark" fill="none" stroke-width="44" stroke-linecap="round" stroke-linejoin="round">)"
    R"(<path stroke="#FFFFFF" d="M1082 303V559M1198 303L1086 431L1198 559M1398 303H1282V559H1398M1282 431H1382M1598 303H1546A64 64 0 0 0 1546 431H1534A64 64 0 0 1 1534 559H1482M1676 303H1804M1740 303V559M1882 559V303H1934A64 64 0 0 1 1934 431H1882M1926 431L1998 559M2076 559L2140 303L2204 559M2096 479H2184"/>)"
    R"(<path stroke="#00E5FF" d="M2282 303V559H2398M2540 303A58 128 0 1 1 2540 559A58 128 0 1 1 2540 303ZM2682 559V303L2798 559V303"/>)"
    R"(</g></svg>)";

// Closes the brand div that kHeadEnd opened.
constexpr std::string_view kCaption = "<span>Para computadora</span></div>\n";

// Ends right after "v" so that page() can put the escaped version straight into the open span,
// which kClosing closes.
constexpr std::string_view kFooterStart =
    "\n<footer><span>" KESTRALON_FOOTER_DOMAIN "</span><span>v";

// Closes the footer span and every element opened by kHeadEnd.
constexpr std::string_view kClosing = "</span></footer></main></body></html>";

// Shared by doneHTML and connectedHTML, each of which adds its own words and punctuation after it.
constexpr std::string_view kStillRunning = "Kestralon sigue corriendo junto al reloj";

constexpr std::string_view kCloseWindow = "<p class=\"muted\">Puedes cerrar esta ventana.</p>";

// Adds up the sizes first so that the output needs only one allocation.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (auto piece : pieces) out += piece;
  return out;
}

}  // namespace

// Copies each run of plain text, then the reference for the special character that ends it: "a<b &
// c" becomes "a&lt;b &amp; c".
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto special = text.find_first_of("&'<>\"");
    out += text.substr(0, special);
    if (special == std::string_view::npos) return out;
    switch (text[special]) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Only '"' reaches this case, since the search finds just the five listed characters.
      default:
        out += "&#34;";
    }
    text.remove_prefix(special + 1);
  }
}

// The body goes in unescaped, so callers escape every variable text inside it before passing it.
std::string page(std::string_view body) {
  return joined({kHeadStart, kStyle, kHeadEnd, kLogo, kCaption, body, kFooterStart,
                 htmlEscape(Version), kClosing});
}

// The email is written into a value attribute quoted with '"'; escaping '"' keeps it from ending
// the attribute.
std::string formHTML(std::string_view email, std::string_view error) {
  std::string errorParagraph;
  // With an empty error no paragraph is added, so the form follows the introduction directly.
  if (!error.empty()) errorParagraph = "<p class=\"err\">" + htmlEscape(error) + "</p>\n";
  return joined({
      "<h1>Conecta tu computadora</h1>\n"
      "<p>Entra una sola vez con tu cuenta de Kestralon. Después el programa arranca solo con la "
      "computadora y no vuelve a pedirte nada.</p>\n",
      errorParagraph,
      "<form method=\"post\" autocomplete=\"on\">"
      "<label>Correo<input type=\"email\" name=\"email\" required autofocus value=\"",
      htmlEscape(email),
      "\" autocomplete=\"username\"></label>"
      "<label>Contraseña<input type=\"password\" name=\"password\" required "
      "autocomplete=\"current-password\"></label>"
      "<button type=\"submit\">Conectar</button></form>\n"
      "<p class=\"muted\">Tu contraseña no se guarda en esta computadora. Para checar entrada y "
      "salida sigue usando la app en tu celular; cuando no estés en un lugar de trabajo te "
      "preguntará si inicias home office y confirmará que esta computadora esté encendida junto a "
      "ti.</p>",
  });
}

std::string doneHTML() {
  // The state is copied under its lock, so the page is built without holding that lock.
  std::string user, org;
  {
    std::lock_guard guard(state.lock);
    user = state.user;
    org = state.org;
  }
  return joined({
      "<h1>Listo, ",
      htmlEscape(firstWord(user)),
      "</h1>\n<p>Esta computadora quedó conectada a <b>",
      htmlEscape(org),
      "</b>. ",
      kStillRunning,
      " y arranca solo al encender la computadora.</p>\n"
      "<p>Desde ahora, cuando checes entrada en tu celular fuera de la oficina, elige "
      "<b>«Sí, iniciar home office»</b>.</p>\n",
      kCloseWindow,
  });
}

// The whole name is shown here, escaped, not only its first word.
std::string connectedHTML(std::string_view user) {
  return joined({
      "<h1>Ya estás conectado</h1>\n<p>",
      htmlEscape(user),
      ": ",
      kStillRunning,
      ". Checa tu home office desde el celular como siempre.</p>\n",
      kCloseWindow,
  });
}

// find gives npos when there is no space, and substr then keeps the whole name; an empty name
// stays empty.
std::string_view firstWord(std::string_view user) {
  return user.substr(0, user.find(' '));
}

}  // namespace kestralon
