"use strict";
const $ = (s) => document.querySelector(s);
// The screen's values, from the page's data block: {"tela":"Chapa","alerta_minutos":10}.
const DADOS = (() => {
  const d = document.getElementById("dados");
  return d ? JSON.parse(d.textContent) : {};
})();
const TELA = DADOS.tela || decodeURIComponent(location.pathname.split("/").filter((x) => x).pop() || "");
const ALERTA = Number.isFinite(DADOS.alerta_minutos) ? DADOS.alerta_minutos : 10;
document.title = TELA + " \u2014 Tela da cozinha";
$("#nome").textContent = TELA;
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
if (DADOS.configurada === false) {
  document.title = "Tela não encontrada";
  $("main").textContent = "";
  $("main").appendChild(el("div", "", "Tela não encontrada: \u201C" + TELA + "\u201D não está configurada em [TELAS]."));
  $("main").lastChild.id = "vazio";
  ligado(false);
} else {
  desenhar();
  conectar();
}
