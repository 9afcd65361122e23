"use strict";
// The kitchen screen: the open cards of one screen, followed through its live feed
// (eventos/: "estado" with every open card, "falha" while the server cannot read the
// database, "removida" when the screen left [TELAS]), changed through the screen's own
// paths (itens/<id>/pronto/, cartoes/<id>/pronto/, .../voltar/). Worked by touch or by
// a bump bar (a keyboard). What it shows is what the database holds: a change waits on
// screen, marked, until the server says it is saved, and is undone when it is not.
const $ = (s) => document.querySelector(s);

// The screen's values, from the page's data block: {"tela":"Chapa","alerta_minutos":10,...}.
const DADOS = (() => {
  const d = document.getElementById("dados");
  return d ? JSON.parse(d.textContent) : {};
})();
const numero = (v, padrao) => (Number.isFinite(v) ? v : padrao);

let tela = DADOS.tela || decodeURIComponent(location.pathname.split("/").filter((x) => x).pop() || "");
let avisoMinutos = numero(DADOS.aviso_minutos, 5);
let alertaMinutos = numero(DADOS.alerta_minutos, 10);
let expo = DADOS.expo === true;
let removida = DADOS.configurada === false;

const ESPERA_GRAVAR = 15000;  // ms: a change the server has not answered by then failed
const NOVO_POR = 8000;        // ms a new card stays highlighted

let diferenca = 0;            // the database's clock minus this device's (ms)
let cartoes = [];             // the open cards, as the last "estado" gave them
let recebido = false;         // an "estado" came since the page opened
let fonte = null;             // the live feed
let conexao = {servidor: true, banco: true, desde: 0, motivo: ""};
const pendentes = new Map();  // "c<id>" / "i<id>" -> the change on its way to the server
let falhas = [];              // changes not saved: {chave, texto}, in the banner until saved
const conhecidos = new Set(); // the cards seen so far
const novos = new Map();      // card id -> until when it is new
let selecionado = null;       // the selected card's id
let pagina = 0;
let paginas = [];             // per page: its columns of pieces of cards, and its cards
let colunas = 1;              // columns of a page
let ultimoDigito = null;
const trazidos = new Set();   // cards brought back that the feed has not shown open yet
let som = null;               // AudioContext, made at the first touch or key
let tocados = 0;              // sounds played

function agora() { return Date.now() + diferenca; }
function dois(n) { return (n < 10 ? "0" : "") + n; }
function hora(ms) {
  const d = new Date(ms);
  return dois(d.getUTCHours()) + ":" + dois(d.getUTCMinutes());
}
function minutos(c) { return Math.max(0, Math.floor((agora() - c.enviado) / 60000)); }
// 5 -> "5 min"; 65 -> "1 h 05".
function tempo(m) { return m < 60 ? m + " min" : Math.floor(m / 60) + " h " + dois(m % 60); }
function quantidade(q) {
  if (q === null || q === undefined) return "";
  return Number(q).toLocaleString("pt-BR", {maximumFractionDigits: 3}) + "\u00D7";
}
function mesa(c) { return "Mesa " + dois(c.mesa); }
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

// ---- Sound: browsers allow it only after a touch or a key on the page.

function ativarSom() {
  if (!som) {
    const Contexto = window.AudioContext || window.webkitAudioContext;
    if (!Contexto) return;
    som = new Contexto();
    som.onstatechange = mostrarSom;
  }
  if (som.state !== "running") som.resume().then(mostrarSom, mostrarSom);
  mostrarSom();
}
function mostrarSom() { $("#botaoSom").hidden = !!som && som.state === "running"; }
// Two short rising tones.
function tocar() {
  if (!som || som.state !== "running") return;
  const t = som.currentTime;
  [[880, 0], [1320, 0.18]].forEach(([f, d]) => {
    const o = som.createOscillator(), g = som.createGain();
    o.type = "sine";
    o.frequency.value = f;
    g.gain.setValueAtTime(0.0001, t + d);
    g.gain.exponentialRampToValueAtTime(0.6, t + d + 0.02);
    g.gain.exponentialRampToValueAtTime(0.0001, t + d + 0.16);
    o.connect(g).connect(som.destination);
    o.start(t + d);
    o.stop(t + d + 0.18);
  });
  ++tocados;
}

// ---- What is shown: the server's cards with the changes still on their way.

// The card as it is to be drawn: its items with the pending changes applied.
function comPendentes(c) {
  const pc = pendentes.get("c" + c.id);
  const itens = c.itens.map((it) => {
    const p = pendentes.get("i" + it.id);
    return p ? Object.assign({}, it, {pronto: p.pronto, pendente: true}) : it;
  });
  return Object.assign({}, c, {itens, pendente: !!pc});
}
function visiveis() { return cartoes.map(comPendentes); }

function classesDoCartao(c) {
  const m = minutos(c);
  let cls = "cartao";
  if (c.completo) cls += " completo";
  else if (m >= alertaMinutos) cls += " atrasado";
  else if (m >= avisoMinutos) cls += " aviso";
  if (c.id === selecionado) cls += " selecionado";
  if ((novos.get(c.id) || 0) > Date.now()) cls += " novo";
  if (c.pendente) cls += " pendente";
  return cls;
}

function itemEl(c, it) {
  // On the expo an item ready at its station is ticked there, not struck through.
  let cls = it.pronto && !expo ? "pronto" : "";
  if (it.cancelado) cls += " cancelado";
  if (it.pendente) cls += " pendente";
  const li = el("li", cls.trim());
  li.dataset.id = it.id;
  const nome = el("div", "nome");
  nome.appendChild(el("span", "qtd", quantidade(it.quantidade)));
  nome.appendChild(document.createTextNode(it.produto));
  li.appendChild(nome);
  if (it.obs) li.appendChild(el("div", "obs", it.obs));
  const marcas = [];
  if (it.cancelado) marcas.push(el("span", "marca cancelado", "cancelado"));
  if (it.ticket === "pendente") marcas.push(el("span", "marca ticket", "ticket não impresso"));
  if (expo && it.tela) marcas.push(el("span", "marca estacao" + (it.pronto ? " feito" : ""), (it.pronto ? "\u2713 " : "") + it.tela));
  if (it.pendente) marcas.push(el("span", "marca gravando", "gravando\u2026"));
  if (marcas.length) {
    const d = el("div", "marcas");
    marcas.forEach((m) => d.appendChild(m));
    li.appendChild(d);
  }
  if (!expo) li.addEventListener("click", () => { selecionar(c.id); riscar(c.id, it.id); });
  return li;
}

// A card, or the part of it that fits a column: its heading always, with `itens`.
function cartaoEl(c, itens, continua, digito) {
  const card = el("section", classesDoCartao(c));
  card.dataset.id = c.id;
  const cab = el("div", "cabecalho");
  if (digito) cab.appendChild(el("span", "numero", String(digito)));
  cab.appendChild(el("span", "mesa", mesa(c)));
  if (continua) cab.appendChild(el("span", "cont", "cont."));
  cab.appendChild(el("span", "tempo", tempo(minutos(c))));
  if (c.completo) cab.appendChild(el("span", "completo-marca", "\u2713 completo"));
  if (c.pendente) cab.appendChild(el("span", "gravando", "Gravando\u2026"));
  cab.title = "Toque para finalizar o cartão";
  cab.addEventListener("click", () => { selecionar(c.id); finalizar(c.id); });
  card.appendChild(cab);
  const ul = el("ul");
  for (const it of itens) ul.appendChild(itemEl(c, it));
  card.appendChild(ul);
  return card;
}

// ---- Layout: columns as wide as the screen allows; each card, in order, goes to the
// shortest column (so they read across, then down); a card taller than a column goes
// on in the next columns, its heading repeated. What does not fit goes to the next
// page.

function medir(lista, largura) {
  const m = $("#medida");
  m.textContent = "";
  m.style.width = largura + "px";
  const medidas = new Map();
  const els = lista.map((c) => {
    const e = cartaoEl(c, c.itens, false, 9);
    m.appendChild(e);
    return e;
  });
  lista.forEach((c, k) => {
    const e = els[k];
    const cab = e.querySelector(".cabecalho").offsetHeight;
    const itens = [...e.querySelectorAll("li")].map((li) => li.offsetHeight);
    const soma = itens.reduce((a, b) => a + b, 0);
    medidas.set(c.id, {cab, itens, resto: e.offsetHeight - cab - soma});
  });
  m.textContent = "";
  return medidas;
}

// The pages: per page its columns (each a list of pieces {cartao, itens, continua})
// and its cards in order.
function paginar(lista) {
  const main = $("#quadro");
  const estilo = getComputedStyle(main);
  const gap = parseFloat(estilo.columnGap) || 0;
  const largura = main.clientWidth - parseFloat(estilo.paddingLeft) - parseFloat(estilo.paddingRight);
  const altura = main.clientHeight - parseFloat(estilo.paddingTop) - parseFloat(estilo.paddingBottom);
  const minima = parseFloat(estilo.getPropertyValue("--coluna")) || 240;  // the narrowest column
  colunas = Math.max(1, Math.floor((largura + gap) / (minima + gap)));
  const medidas = medir(lista, (largura - gap * (colunas - 1)) / colunas);
  const out = [];
  let pag, usado;
  const novaPagina = () => {
    pag = {colunas: Array.from({length: colunas}, () => []), ids: []};
    usado = new Array(colunas).fill(0);
    out.push(pag);
  };
  const por = (k, peca, h) => {
    pag.colunas[k].push(peca);
    if (!pag.ids.includes(peca.cartao.id)) pag.ids.push(peca.cartao.id);
    usado[k] += (usado[k] > 0 ? gap : 0) + h;
  };
  novaPagina();
  for (const c of lista) {
    const m = medidas.get(c.id);
    const inteiro = m.cab + m.resto + m.itens.reduce((a, b) => a + b, 0);
    if (inteiro <= altura) {  // the whole card in one column
      let k = usado.indexOf(Math.min(...usado));
      if (usado[k] > 0 && usado[k] + gap + inteiro > altura) {
        novaPagina();
        k = 0;
      }
      por(k, {cartao: c, itens: c.itens, continua: false}, inteiro);
      continue;
    }
    // Taller than a column: in pieces, in columns left to right, each with as many
    // items as fit below its heading: from the leftmost column where the whole card
    // fits, else from the first column of a new page (and on to the pages after).
    const n = c.itens.length;
    const encher = (k0, i, gravar) => {  // from column k0 on with item i: the next item left
      for (let k = k0; k < colunas && i < n; ++k) {
        const livre = altura - (usado[k] > 0 ? usado[k] + gap : 0);
        let h = m.cab + m.resto, j = i;
        while (j < n && h + m.itens[j] <= livre) h += m.itens[j++];
        if (j === i && usado[k] === 0) h += m.itens[j++];  // an empty column holds at least one
        if (j === i) continue;
        if (gravar) por(k, {cartao: c, itens: c.itens.slice(i, j), continua: i > 0}, h);
        i = j;
      }
      return i;
    };
    let k0 = 0;
    while (k0 < colunas && encher(k0, 0, false) < n) ++k0;
    if (k0 === colunas) {
      if (usado.some((u) => u > 0)) novaPagina();
      k0 = 0;
    }
    for (let i = encher(k0, 0, true); i < n; i = encher(0, i, true)) novaPagina();
  }
  return out;
}

// The cards of a page, each once, in order (one that goes on from the page before too).
function cartoesDaPagina(p) { return paginas[p] ? paginas[p].ids : []; }
function paginaDe(id) {
  for (let p = 0; p < paginas.length; ++p) if (cartoesDaPagina(p).includes(id)) return p;
  return -1;
}

function desenhar() {
  const main = $("#quadro");
  const lista = removida ? [] : visiveis();
  // The count once the server said it.
  document.title = removida ? "Tela não encontrada" : recebido ? "(" + cartoes.length + ") " + tela : tela;
  $("#nome").textContent = tela;
  $("#contagem").textContent = cartoes.length === 1 ? "1 pedido" : cartoes.length + " pedidos";
  $("#contagem").hidden = removida || !recebido;
  main.classList.toggle("desatualizado", recebido && (!conexao.servidor || !conexao.banco));
  main.textContent = "";
  if (selecionado !== null && !lista.some((c) => c.id === selecionado)) selecionado = null;
  desenharFaixa();  // before the layout: they take room from the cards
  paginas = paginar(lista);
  if ((paginas.length > 1) === $("#dica").hidden) {
    $("#dica").hidden = paginas.length <= 1;
    paginas = paginar(lista);
  }
  pagina = Math.min(Math.max(0, pagina), paginas.length - 1);
  if (removida || lista.length === 0) {
    const vazio = el("div", "", removida ? "Tela não encontrada: \u201C" + tela + "\u201D não está configurada em [TELAS]."
                                         : recebido ? "Nenhum pedido pendente" : "Conectando\u2026");
    vazio.id = "vazio";
    main.appendChild(vazio);
  } else {
    const digitos = cartoesDaPagina(pagina);
    for (let k = 0; k < colunas; ++k) {
      const d = el("div", "coluna");
      for (const peca of paginas[pagina].colunas[k]) {
        const n = digitos.indexOf(peca.cartao.id) + 1;
        d.appendChild(cartaoEl(peca.cartao, peca.itens, peca.continua, n <= 9 ? n : 0));
      }
      main.appendChild(d);
    }
  }
  desenharDica(lista);
  if ($("#totais").classList.contains("aberto")) prepararTotais();
}

// The cue for what is not on this page: the page's number, the hidden cards by table,
// and how many of them are new.
function desenharDica(lista) {
  const dica = $("#dica");
  const aqui = new Set(cartoesDaPagina(pagina));
  const ocultos = lista.filter((c) => !aqui.has(c.id));
  dica.textContent = "";
  if (ocultos.length === 0) return;
  dica.appendChild(el("span", "pagina", "Página " + (pagina + 1) + "/" + paginas.length));
  const antes = ocultos.filter((c) => paginaDe(c.id) < pagina).length;
  const depois = ocultos.length - antes;
  let texto = [];
  if (antes) texto.push("\u25C0 " + antes + " antes");
  if (depois) texto.push("+" + depois + (depois === 1 ? " na próxima página" : " nas próximas páginas"));
  const nomes = ocultos.map((c) => dois(c.mesa)).join(" ");
  // A card of this page that goes on in another.
  const partidos = lista.filter((c) => aqui.has(c.id) && paginas.some((p, k) => k !== pagina && p.ids.includes(c.id)));
  let ocultosTexto = texto.join(" \u00B7 ") + ": Mesas " + nomes;
  if (partidos.length) ocultosTexto = partidos.map((c) => mesa(c) + " continua").join(", ") + " \u00B7 " + ocultosTexto;
  dica.appendChild(el("span", "ocultos", ocultosTexto));
  dica.lastChild.title = ocultos.map(mesa).join(", ");
  const novosOcultos = ocultos.filter((c) => (novos.get(c.id) || 0) > Date.now()).length;
  if (novosOcultos) dica.appendChild(el("span", "novos", novosOcultos === 1 ? "1 novo" : novosOcultos + " novos"));
}

// The banner: what is down and since when, and each change that was not saved.
function desenharFaixa() {
  const f = $("#faixa");
  f.textContent = "";
  const linha = (texto, motivo) => {
    const d = el("div", "", texto);
    if (motivo) {
      d.appendChild(document.createTextNode(" "));
      d.appendChild(el("span", "motivo", motivo));
    }
    f.appendChild(d);
  };
  if (!removida) {
    const desde = " desde " + hora(conexao.desde) + ": os pedidos mostrados podem estar desatualizados.";
    if (!conexao.servidor) linha("Sem conexão com o servidor" + desde);
    else if (!conexao.banco) linha("O servidor está sem acesso ao banco de dados" + desde, conexao.motivo);
  }
  for (const x of falhas) linha(x.texto, x.motivo);
  f.hidden = f.childNodes.length === 0;
}

// ---- Changes: kept on screen, marked, until the server answers.

// A request to the server with a time limit; its failure says why, in Portuguese.
function pedir(caminho, opcoes, limiteMs) {
  const parar = new AbortController();
  const limite = setTimeout(() => parar.abort(), limiteMs);
  return fetch(caminho, Object.assign({cache: "no-store", signal: parar.signal}, opcoes)).then((r) => {
    if (r.ok) return r;
    return r.text().then((t) => {
      let motivo = "HTTP " + r.status;
      try { motivo += ": " + JSON.parse(t).erro; } catch (e) { /* not our JSON */ }
      throw new Error(motivo);
    });
  }, (e) => {
    throw new Error(e.name === "AbortError" ? "o servidor não respondeu em " + limiteMs / 1000 + " s"
                                            : "sem conexão com o servidor");
  }).finally(() => clearTimeout(limite));
}
function enviar(caminho) { return pedir(caminho, {method: "POST"}, ESPERA_GRAVAR); }
function recentes() { return pedir("recentes/", {}, ESPERA_GRAVAR).then((r) => r.json()); }

// Sends a change kept as pendentes[chave]; saved or not, the mark goes and the banner
// says what was not saved.
function mudar(chave, mudanca, caminho, texto, salvo) {
  pendentes.set(chave, mudanca);
  falhas = falhas.filter((x) => x.chave !== chave);
  desenhar();
  return enviar(caminho).then(() => {
    if (pendentes.get(chave) === mudanca) pendentes.delete(chave);
    salvo();
    desenhar();
  }, (e) => {
    if (pendentes.get(chave) === mudanca) pendentes.delete(chave);
    falhas = falhas.filter((x) => x.chave !== chave);
    falhas.push({chave, texto: "Não gravado: " + texto + ".", motivo: e.message, alvo: mudanca});
    desenhar();
  });
}

function finalizar(id) {
  const c = cartoes.find((x) => x.id === id);
  if (!c || pendentes.has("c" + id)) return;
  const ordem = cartoes.map((x) => x.id);
  mudar("c" + id, {pronto: true}, "cartoes/" + id + "/pronto/", mesa(c) + " finalizada", () => {
    cartoes = cartoes.filter((x) => x.id !== id);
    if (selecionado === id) selecionado = proximoDepois(ordem, id);
  });
}
// The card that takes a bumped one's place: the next (or else the one before).
function proximoDepois(ordem, id) {
  const k = ordem.indexOf(id);
  const resto = ordem.filter((x) => x !== id && cartoes.some((c) => c.id === x));
  return resto.find((x) => ordem.indexOf(x) > k) ?? resto[resto.length - 1] ?? null;
}

function riscar(cartao, itemId) {
  const c = cartoes.find((x) => x.id === cartao);
  const it = c && c.itens.find((x) => x.id === itemId);
  if (!it) return;
  const p = pendentes.get("i" + itemId);
  const pronto = !(p ? p.pronto : it.pronto);
  mudar("i" + itemId, {pronto}, "itens/" + itemId + (pronto ? "/pronto/" : "/voltar/"),
        mesa(c) + ": " + it.produto + (pronto ? " riscado" : " de volta"), () => { it.pronto = pronto; });
}

// Brings back a card made ready (the latest of the screen's that is not open).
function recuperar(c) {
  trazidos.add(c.id);
  return mudar("r" + c.id, {}, "cartoes/" + c.id + "/voltar/", mesa(c) + " de volta", () => { selecionado = c.id; })
    .then(() => { if (falhas.some((x) => x.chave === "r" + c.id)) trazidos.delete(c.id); });
}
function recuperarUltimo() {
  recentes().then((s) => {
    const c = s.cartoes.find((x) => !cartoes.some((y) => y.id === x.id) && !trazidos.has(x.id));
    if (!c) return aviso("Nenhum cartão finalizado para trazer de volta");
    aviso(mesa(c) + " de volta");
    return recuperar(c);
  }).catch((e) => aviso("Não foi possível ler os cartões finalizados: " + e.message));
}

// A failure stays in the banner until the state it wanted is the database's.
function conferirFalhas() {
  falhas = falhas.filter((x) => {
    const id = Number(x.chave.slice(1));
    if (x.chave[0] === "c") return cartoes.some((c) => c.id === id);
    if (x.chave[0] === "r") return !cartoes.some((c) => c.id === id);
    const it = cartoes.flatMap((c) => c.itens).find((i) => i.id === id);
    return it !== undefined && it.pronto !== x.alvo.pronto;
  });
}

// ---- Panels.

function abrir(id) {
  document.querySelectorAll(".painel.aberto").forEach((p) => { if (p.id !== id) p.classList.remove("aberto"); });
  $("#" + id).classList.add("aberto");
}
function fecharPaineis() { document.querySelectorAll(".painel.aberto").forEach((p) => p.classList.remove("aberto")); }
function alternar(id, preparar) {
  if ($("#" + id).classList.contains("aberto")) return fecharPaineis();
  preparar();
  abrir(id);
}

function abrirRecall() {
  recentes().then((s) => {
    const lista = $("#recentes");
    lista.textContent = "";
    if (s.cartoes.length === 0) lista.appendChild(el("div", "recente", "Nenhum cartão finalizado"));
    for (const c of s.cartoes) {
      const d = el("div", "recente");
      d.dataset.id = c.id;
      const ha = Math.max(0, Math.floor((agora() - c.pronto) / 60000));
      d.appendChild(el("div", "mesa", mesa(c) + " \u2014 finalizado há " + tempo(ha)));
      d.appendChild(el("div", "lista", c.itens.map((it) => quantidade(it.quantidade) + " " + it.produto).join(", ")));
      d.addEventListener("click", () => { fecharPaineis(); recuperar(c); });
      lista.appendChild(d);
    }
    abrir("recall");
  }).catch((e) => aviso("Não foi possível ler os cartões finalizados: " + e.message));
}

// All day: per product, how much is still to make on this screen, with its observations.
function prepararTotais() {
  const porProduto = new Map();
  for (const c of visiveis())
    for (const it of c.itens) {
      if (it.pronto || it.cancelado) continue;
      const q = Number.isFinite(it.quantidade) ? it.quantidade : 1;
      const p = porProduto.get(it.produto) || {produto: it.produto, quantos: 0, obs: new Map()};
      p.quantos += q;
      if (it.obs) p.obs.set(it.obs, (p.obs.get(it.obs) || 0) + q);
      porProduto.set(it.produto, p);
    }
  const lista = $("#listaTotais");
  lista.textContent = "";
  const ordem = [...porProduto.values()].sort((a, b) => b.quantos - a.quantos || a.produto.localeCompare(b.produto, "pt-BR"));
  if (ordem.length === 0) lista.appendChild(el("div", "total", "Nada a fazer"));
  for (const p of ordem) {
    const d = el("div", "total");
    d.appendChild(el("span", "quantos", quantidade(p.quantos)));
    const nome = el("div");
    nome.appendChild(el("div", "produto", p.produto));
    if (p.obs.size)
      nome.appendChild(el("div", "obsTotais", [...p.obs].sort((x, y) => y[1] - x[1] || x[0].localeCompare(y[0], "pt-BR"))
                                                   .map(([o, q]) => quantidade(q) + " " + o).join("; ")));
    d.appendChild(nome);
    lista.appendChild(d);
  }
}

// ---- Keys (a bump bar is a keyboard): no click needed first.

function selecionar(id) {
  selecionado = id;
  const p = paginaDe(id);
  if (p >= 0) pagina = p;
  desenhar();
}
function ordemVisivel() { return visiveis().map((c) => c.id); }
function mover(passo) {
  const ids = ordemVisivel();
  if (ids.length === 0) return;
  const k = ids.indexOf(selecionado);
  if (k < 0) return selecionar(passo > 0 ? cartoesDaPagina(pagina)[0] ?? ids[0] : ids[ids.length - 1]);
  selecionar(ids[Math.min(ids.length - 1, Math.max(0, k + passo))]);
}
function virar(passo) {
  const p = Math.min(paginas.length - 1, Math.max(0, pagina + passo));
  if (p === pagina) return;
  pagina = p;
  selecionado = cartoesDaPagina(p).find((id) => paginaDe(id) === p) ?? cartoesDaPagina(p)[0] ?? null;
  desenhar();
}

function tecla(e) {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const k = e.key;
  let feito = true;
  let digito = k.length === 1 && k >= "1" && k <= "9" ? k : null;
  if (k === "ArrowRight" || k === "ArrowDown") mover(1);
  else if (k === "ArrowLeft" || k === "ArrowUp") mover(-1);
  else if (k === "Home") { const ids = ordemVisivel(); if (ids.length) selecionar(ids[0]); }
  else if (k === "End") { const ids = ordemVisivel(); if (ids.length) selecionar(ids[ids.length - 1]); }
  else if (k.length === 1 && k >= "1" && k <= "9") {
    const id = cartoesDaPagina(pagina)[Number(k) - 1];
    if (id !== undefined) {
      if (id === selecionado && ultimoDigito === k) {
        finalizar(id);
        digito = null;  // a third press selects the card that takes its place, no more
      } else selecionar(id);
    }
  } else if (k === "Enter" || k === " " || k === "Spacebar") {
    // Nothing selected: the first card of the page is, and the next press bumps it.
    if (selecionado !== null) finalizar(selecionado);
    else if (cartoesDaPagina(pagina).length) selecionar(cartoesDaPagina(pagina)[0]);
  }
  else if (k === "PageDown" || k === "+") virar(1);
  else if (k === "PageUp" || k === "-") virar(-1);
  else if (k === "r" || k === "R" || k === "Backspace") recuperarUltimo();
  else if (k === "t" || k === "T") alternar("totais", prepararTotais);
  else if (k === "?") alternar("ajuda", () => {});
  else if (k === "Escape") fecharPaineis();
  else feito = false;
  if (feito) {
    e.preventDefault();
    ultimoDigito = digito;
  }
}

// ---- The live feed.

function mudouConexao(servidor, banco, motivo) {
  const era = !conexao.servidor ? "servidor" : !conexao.banco ? "banco" : "";
  const fora = !servidor ? "servidor" : !banco ? "banco" : "";
  if (fora !== era) conexao.desde = agora();
  conexao.servidor = servidor;
  conexao.banco = banco;
  conexao.motivo = motivo || "";
  const e = $("#estado");
  e.textContent = !servidor ? "Sem conexão" : !banco ? "Sem banco" : "Ao vivo";
  e.title = motivo || "";
  e.classList.toggle("fora", !(servidor && banco));
}

function chegou(s) {
  diferenca = s.agora - Date.now();
  if (s.tela) tela = s.tela;
  avisoMinutos = numero(s.aviso_minutos, avisoMinutos);
  alertaMinutos = numero(s.alerta_minutos, alertaMinutos);
  if (typeof s.expo === "boolean") expo = s.expo;
  let chegaram = 0;
  const antes = cartoes.map((c) => c.id);
  for (const c of s.cartoes) {
    if (!conhecidos.has(c.id)) {
      if (recebido) {
        novos.set(c.id, Date.now() + NOVO_POR);
        ++chegaram;
      }
      conhecidos.add(c.id);
    }
  }
  cartoes = s.cartoes;
  for (const c of cartoes) trazidos.delete(c.id);
  // The selected card made ready elsewhere: the one that takes its place is selected.
  if (selecionado !== null && !cartoes.some((c) => c.id === selecionado)) selecionado = proximoDepois(antes, selecionado);
  recebido = true;
  removida = false;
  conferirFalhas();
  mudouConexao(true, true);
  desenhar();
  if (chegaram) {
    tocar();
    setTimeout(desenhar, NOVO_POR + 50);
  }
}

function conectar() {
  if (fonte) fonte.close();
  fonte = new EventSource("eventos/");
  fonte.addEventListener("estado", (e) => chegou(JSON.parse(e.data)));
  fonte.addEventListener("falha", (e) => {
    mudouConexao(true, false, JSON.parse(e.data).mensagem);
    desenhar();
  });
  fonte.addEventListener("removida", () => {
    removida = true;
    mudouConexao(true, true);
    desenhar();
  });
  fonte.onerror = () => {
    if (!removida) {
      mudouConexao(false, conexao.banco);
      desenhar();
    }
    // Refused (server full, restarting, a screen no longer configured): the browser
    // gives up; we try again.
    if (fonte.readyState === EventSource.CLOSED) setTimeout(conectar, 2000);
  };
}

// A stream can go silent without an error (a tablet's Wi-Fi gone, a server that hangs):
// every SONDA_CADA the page asks the server for a small file; no answer within
// SONDA_ESPERA says the server is out of reach, and the feed is opened again.
const SONDA_CADA = 10000, SONDA_ESPERA = 5000;
function sondar() {
  if (removida) return;
  pedir("../screen.css", {method: "HEAD"}, SONDA_ESPERA).then(() => {
    if (!conexao.servidor && fonte && fonte.readyState !== EventSource.CONNECTING) conectar();
  }, () => {
    if (conexao.servidor) {
      mudouConexao(false, conexao.banco);
      desenhar();
    }
    if (fonte && fonte.readyState === EventSource.OPEN) conectar();
  });
}

function relogio() { $("#relogio").textContent = hora(agora()); }

document.addEventListener("keydown", ativarSom, true);
document.addEventListener("pointerdown", ativarSom, true);
document.addEventListener("keydown", tecla);
$("#botaoSom").addEventListener("click", ativarSom);
$("#botaoRecall").addEventListener("click", abrirRecall);
$("#botaoTotais").addEventListener("click", () => alternar("totais", prepararTotais));
$("#botaoAjuda").addEventListener("click", () => alternar("ajuda", () => {}));
document.querySelectorAll(".painel .fechar").forEach((b) => b.addEventListener("click", fecharPaineis));
window.addEventListener("resize", desenhar);
setInterval(desenhar, 15000);
setInterval(relogio, 1000);
setInterval(sondar, SONDA_CADA);
relogio();
mostrarSom();
desenhar();
if (!removida) conectar();
