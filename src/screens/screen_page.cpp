#include "screens/screen_page.h"

#include "base/url_coding.h"
#include "base/json_writer.h"

namespace duna::screens {

namespace {

std::string html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON text that can stand inside a script element.
std::string scriptText(std::string_view s) { return jsonScriptText(boost::json::string(s)); }

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="pt-BR"><head><meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

constexpr std::string_view kStyle = R"(<style>
*{box-sizing:border-box}
html,body{margin:0;background:#101418;color:#f2f2f2;font-family:"Liberation Sans",Arial,Helvetica,sans-serif}
header{position:sticky;top:0;z-index:2;display:flex;align-items:center;gap:16px;padding:8px 16px;background:#1d252c;border-bottom:2px solid #2f3b45}
header h1{margin:0;font-size:34px;flex:1;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
#estado{font-size:22px;padding:6px 12px;border-radius:8px;background:#2e7d32}
#estado.fora{background:#b71c1c}
#relogio{font-size:30px;font-weight:bold;font-variant-numeric:tabular-nums}
button{font:inherit;font-size:26px;font-weight:bold;padding:10px 22px;border-radius:10px;border:2px solid #90a4ae;background:#263238;color:#fff;cursor:pointer}
main{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:14px;padding:14px;align-items:start}
.cartao{background:#fafafa;color:#111;border-radius:12px;overflow:hidden;border:4px solid #37474f}
.cabecalho{display:flex;justify-content:space-between;align-items:baseline;gap:10px;padding:10px 14px;background:#37474f;color:#fff;cursor:pointer;user-select:none}
.mesa{font-size:36px;font-weight:bold;white-space:nowrap}
.tempo{font-size:30px;font-weight:bold;font-variant-numeric:tabular-nums;white-space:nowrap}
.cartao.atrasado{border-color:#d50000;box-shadow:0 0 0 4px #ff8a80}
.cartao.atrasado .cabecalho{background:#d50000}
.cartao.atrasado .tempo::before{content:"\26A0  "}
ul{list-style:none;margin:0;padding:0}
li{padding:10px 14px;border-top:1px solid #cfd8dc;cursor:pointer;user-select:none}
li:first-child{border-top:none}
.nome{font-size:28px;font-weight:bold;line-height:1.2}
.qtd{color:#0d47a1;margin-right:.25em}
.obs{font-size:24px;font-style:italic;color:#bf360c;margin-top:4px}
li.pronto .nome,li.pronto .obs{text-decoration:line-through;text-decoration-thickness:3px;color:#90a4ae}
#vazio{font-size:34px;color:#90a4ae;text-align:center;padding:80px 20px;grid-column:1/-1}
#recall{position:fixed;inset:0;z-index:3;background:rgba(0,0,0,.75);display:none;overflow:auto;padding:20px}
#recall.aberto{display:block}
#recall .caixa{background:#1d252c;border-radius:12px;padding:16px;max-width:900px;margin:0 auto}
#recall h2{margin:0 0 12px 0;font-size:32px;display:flex;justify-content:space-between;align-items:center}
.recente{background:#fafafa;color:#111;border-radius:10px;padding:12px 16px;margin:10px 0;cursor:pointer}
.recente .mesa{font-size:30px}
.recente .lista{font-size:24px;margin-top:4px}
#aviso{position:fixed;left:50%;bottom:20px;transform:translateX(-50%);background:#b71c1c;color:#fff;font-size:24px;padding:12px 20px;border-radius:10px;display:none;z-index:4}
</style></head><body>
)";

constexpr std::string_view kScript = R"(<script>
"use strict";
const $ = (s) => document.querySelector(s);
let diferenca = 0;   // relógio do banco menos o deste aparelho (ms)
let cartoes = [];
let fonte = null;

function agora() { return Date.now() + diferenca; }
function minutos(c) { return Math.max(0, Math.floor((agora() - c.enviado) / 60000)); }
function dois(n) { return (n < 10 ? "0" : "") + n; }
function quantidade(q) {
  if (q === null || q === undefined) return "";
  return Number(q).toLocaleString("pt-BR", {maximumFractionDigits: 3}) + "\u00D7";
}
function el(tag, cls, texto) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (texto !== undefined) e.textContent = texto;
  return e;
}
function aviso(texto) {
  const a = $("#aviso");
  a.textContent = texto;
  a.style.display = "block";
  clearTimeout(aviso.t);
  aviso.t = setTimeout(() => { a.style.display = "none"; }, 4000);
}
function enviar(caminho) {
  return fetch(caminho, {method: "POST", cache: "no-store"}).then((r) => {
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r;
  }).catch((e) => { aviso("Não foi possível gravar: " + e.message); throw e; });
}

function desenhar() {
  const main = $("main");
  main.textContent = "";
  if (cartoes.length === 0) {
    main.appendChild(el("div", "", "Nenhum pedido pendente"));
    main.lastChild.id = "vazio";
  }
  for (const c of cartoes) {
    const m = minutos(c);
    const card = el("section", "cartao" + (m >= ALERTA ? " atrasado" : ""));
    card.dataset.id = c.id;
    const cab = el("div", "cabecalho");
    cab.appendChild(el("span", "mesa", "Mesa " + dois(c.mesa)));
    cab.appendChild(el("span", "tempo", m + " min"));
    cab.title = "Toque para finalizar o cartão";
    cab.addEventListener("click", () => finalizar(c));
    card.appendChild(cab);
    const ul = el("ul");
    for (const it of c.itens) {
      const li = el("li", it.pronto ? "pronto" : "");
      li.dataset.id = it.id;
      const nome = el("div", "nome");
      nome.appendChild(el("span", "qtd", quantidade(it.quantidade)));
      nome.appendChild(document.createTextNode(it.produto));
      li.appendChild(nome);
      if (it.obs) li.appendChild(el("div", "obs", it.obs));
      li.addEventListener("click", () => riscar(c, it));
      ul.appendChild(li);
    }
    card.appendChild(ul);
    main.appendChild(card);
  }
}

function finalizar(c) {
  cartoes = cartoes.filter((x) => x !== c);
  desenhar();
  enviar("cartoes/" + c.id + "/pronto/");
}
function riscar(c, it) {
  it.pronto = !it.pronto;
  if (c.itens.every((x) => x.pronto)) cartoes = cartoes.filter((x) => x !== c);
  desenhar();
  enviar("itens/" + it.id + (it.pronto ? "/pronto/" : "/voltar/"));
}

function abrirRecall() {
  fetch("recentes/", {cache: "no-store"}).then((r) => {
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  }).then((s) => {
    const lista = $("#recentes");
    lista.textContent = "";
    if (s.cartoes.length === 0) lista.appendChild(el("div", "recente", "Nenhum cartão finalizado"));
    for (const c of s.cartoes) {
      const d = el("div", "recente");
      d.dataset.id = c.id;
      const ha = Math.max(0, Math.floor((Date.now() + diferenca - c.pronto) / 60000));
      d.appendChild(el("div", "mesa", "Mesa " + dois(c.mesa) + " \u2014 finalizado há " + ha + " min"));
      d.appendChild(el("div", "lista", c.itens.map((it) => quantidade(it.quantidade) + " " + it.produto).join(", ")));
      d.addEventListener("click", () => {
        enviar("cartoes/" + c.id + "/voltar/").then(() => fecharRecall());
      });
      lista.appendChild(d);
    }
    $("#recall").classList.add("aberto");
  }).catch((e) => aviso("Não foi possível ler os cartões finalizados: " + e.message));
}
function fecharRecall() { $("#recall").classList.remove("aberto"); }

function ligado(sim, porque) {
  const e = $("#estado");
  e.textContent = sim ? "Ao vivo" : "Sem conexão";
  e.title = porque || "";
  e.classList.toggle("fora", !sim);
}

function conectar() {
  if (fonte) fonte.close();
  fonte = new EventSource("eventos/");
  fonte.addEventListener("estado", (e) => {
    const s = JSON.parse(e.data);
    diferenca = s.agora - Date.now();
    cartoes = s.cartoes;
    ligado(true);
    desenhar();
  });
  fonte.addEventListener("falha", (e) => ligado(false, JSON.parse(e.data).mensagem));
  fonte.onerror = () => {
    ligado(false);
    // Recusada (servidor cheio, reiniciando, senha): o navegador desiste; tentamos de novo.
    if (fonte.readyState === EventSource.CLOSED) setTimeout(conectar, 2000);
  };
}

function relogio() {
  const d = new Date(agora());
  $("#relogio").textContent = dois(d.getUTCHours()) + ":" + dois(d.getUTCMinutes());
}

$("#botaoRecall").addEventListener("click", abrirRecall);
$("#fecharRecall").addEventListener("click", fecharRecall);
setInterval(() => { relogio(); desenhar(); }, 15000);
setInterval(relogio, 1000);
relogio();
desenhar();
conectar();
</script>
</body></html>
)";

}  // namespace

std::string screenPage(std::string_view screen, int32_t alertMinutes) {
  std::string out(kHead);
  out += html(screen) + " \u2014 Tela da cozinha</title>\n";
  out += kStyle;
  out += "<header><h1>" + html(screen) +
         "</h1><span id=\"relogio\"></span><span id=\"estado\" class=\"fora\">Conectando\u2026</span>"
         "<button id=\"botaoRecall\" type=\"button\">Recall</button></header>\n"
         "<main></main>\n"
         "<div id=\"recall\"><div class=\"caixa\"><h2>Cartões finalizados <button id=\"fecharRecall\" "
         "type=\"button\">Fechar</button></h2><div id=\"recentes\"></div></div></div>\n"
         "<div id=\"aviso\"></div>\n";
  out += "<script>const TELA = " + scriptText(screen) + "; const ALERTA = " + std::to_string(alertMinutes) +
         ";</script>\n";
  out += kScript;
  return out;
}

std::string screenIndexPage(const std::vector<Screen>& screens) {
  std::string out(kHead);
  out += "Telas da cozinha</title>\n";
  out += "<style>body{font-family:\"Liberation Sans\",Arial,sans-serif;font-size:28px;margin:30px}"
         "a{display:block;margin:16px 0}</style></head><body><h1>Telas da cozinha</h1>\n";
  if (screens.empty()) out += "<p>Nenhuma tela configurada em [TELAS].</p>\n";
  for (const Screen& s : screens)
    out += "<a href=\"" + percentEncode(s.name) + "/\">" + html(s.name) + "</a>\n";
  return out + "</body></html>\n";
}

std::string screenPagePath(std::string_view screen) { return "/telas/" + percentEncode(screen) + "/"; }

std::string unknownScreenPage(std::string_view name) {
  std::string out(kHead);
  out += "Tela não encontrada</title></head><body><h1>Tela não encontrada</h1><p>A tela \"" + html(name) +
         "\" não está configurada em [TELAS].</p><p><a href=\"../\">Telas configuradas</a></p></body></html>\n";
  return out;
}

}  // namespace duna::screens
