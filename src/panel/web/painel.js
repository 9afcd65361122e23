"use strict";
// The manager's page: fetches dados/ for the chosen days, draws its charts as SVG and
// its tables, and fetches again whenever the live feed (eventos/) says something moved.
(() => {
  const SVG = "http://www.w3.org/2000/svg";
  const $ = (id) => document.getElementById(id);
  const num = (v, casas = 0) => v === null || v === undefined ? "–"
    : Number(v).toLocaleString("pt-BR", { minimumFractionDigits: casas, maximumFractionDigits: casas });
  const minutos = (seg) => seg === null || seg === undefined ? null : Math.round(seg / 6) / 10;
  const duracao = (seg) => {
    if (seg === null || seg === undefined) return "–";
    const s = Math.round(seg);
    if (s < 60) return s + " s";
    if (s < 3600) return Math.floor(s / 60) + " min " + String(s % 60).padStart(2, "0") + " s";
    if (s < 86400) return Math.floor(s / 3600) + " h " + String(Math.floor((s % 3600) / 60)).padStart(2, "0") + " min";
    return Math.floor(s / 86400) + " d " + Math.floor((s % 86400) / 3600) + " h";
  };
  const hora = (iso) => iso ? iso.replace("T", " ").slice(0, 19) : "–";
  let dados = null;
  const tabelas = {};  // name -> {colunas, linhas} for the CSV downloads

  // ----- charts -----
  const dica = $("dica");
  function mostraDica(ev, texto) {
    dica.textContent = texto;
    dica.hidden = false;
    const x = Math.min(ev.clientX + 12, window.innerWidth - dica.offsetWidth - 4);
    dica.style.left = x + "px";
    dica.style.top = (ev.clientY - 30) + "px";
  }
  document.addEventListener("pointerdown", (ev) => { if (!ev.target.closest || !ev.target.closest("[data-valor]")) dica.hidden = true; });

  function el(name, attrs, parent) {
    const e = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (parent) parent.appendChild(e);
    return e;
  }
  function passo(max, inteiro) {  // a round step for about five grid lines (whole for counts)
    if (max <= 0) return 1;
    const bruto = max / 5, p = Math.pow(10, Math.floor(Math.log10(bruto)));
    let st = 10 * p;
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= bruto) { st = m * p; break; }
    return inteiro ? Math.max(1, Math.round(st)) : st;
  }
  // A chart: x labels, series [{nome, valores, classe, tipo: "barra"|"linha"}], units.
  function grafico(alvo, { rotulos, series, unidadeY, unidadeX, casas = 0 }) {
    alvo.textContent = "";
    // As wide as its room, so that its texts keep their size on a phone.
    const largura = Math.max(300, Math.min(900, alvo.clientWidth || 640)), altura = largura < 500 ? 220 : 260;
    const esq = 44, dir = 10, topo = 22, base = 38;
    const svg = el("svg", { viewBox: `0 0 ${largura} ${altura}`, role: "img" }, alvo);
    const valores = series.flatMap((s) => s.valores.filter((v) => v !== null && v !== undefined));
    const max = Math.max(0, ...valores);
    const st = passo(max, casas === 0), topoY = Math.max(st, Math.ceil(max / st) * st);
    const w = largura - esq - dir, h = altura - topo - base;
    const y = (v) => topo + h - (v / topoY) * h;
    for (let v = 0; v <= topoY + 1e-9; v += st) {
      el("line", { x1: esq, x2: largura - dir, y1: y(v), y2: y(v), class: v === 0 ? "eixo" : "grade" }, svg);
      el("text", { x: esq - 4, y: y(v) + 4, "text-anchor": "end" }, svg).textContent = num(v, Number.isInteger(st) ? 0 : 1);
    }
    el("line", { x1: esq, x2: esq, y1: topo, y2: topo + h, class: "eixo" }, svg);
    el("text", { x: 2, y: 12, class: "unidade" }, svg).textContent = unidadeY;
    el("text", { x: largura - dir, y: altura - 4, class: "unidade", "text-anchor": "end" }, svg).textContent = unidadeX;
    const n = rotulos.length, banda = w / n;
    const cada = Math.max(1, Math.ceil(n / (largura < 500 ? 6 : 12)));
    rotulos.forEach((r, i) => {
      if (i % cada === 0) el("text", { x: esq + banda * (i + 0.5), y: topo + h + 14, "text-anchor": "middle" }, svg).textContent = r;
    });
    const barras = series.filter((s) => s.tipo === "barra");
    const bw = barras.length ? (banda * 0.8) / barras.length : 0;
    const marca = (e, s, i, v) => {
      e.setAttribute("data-serie", s.nome);
      e.setAttribute("data-rotulo", rotulos[i]);
      e.setAttribute("data-valor", String(v));
      const texto = `${s.nome}, ${rotulos[i]}: ${num(v, casas)} ${unidadeY}`;
      el("title", {}, e).textContent = texto;
      e.addEventListener("pointerenter", (ev) => mostraDica(ev, texto));
      e.addEventListener("pointerdown", (ev) => mostraDica(ev, texto));
      e.addEventListener("pointerleave", () => { dica.hidden = true; });
    };
    barras.forEach((s, k) => s.valores.forEach((v, i) => {
      if (v === null || v === undefined) return;
      const x = esq + banda * i + banda * 0.1 + bw * k;
      marca(el("rect", { x, y: y(v), width: Math.max(bw - 1, 1), height: Math.max(topo + h - y(v), v > 0 ? 1 : 0), class: s.classe }, svg), s, i, v);
    }));
    series.filter((s) => s.tipo === "linha").forEach((s) => {
      let d = "";
      s.valores.forEach((v, i) => {
        if (v === null || v === undefined) return;
        d += `${d && s.valores[i - 1] !== null && s.valores[i - 1] !== undefined ? "L" : "M"}${(esq + banda * (i + 0.5)).toFixed(1)},${y(v).toFixed(1)}`;
      });
      el("path", { d, class: s.classe }, svg);
      s.valores.forEach((v, i) => {
        if (v === null || v === undefined) return;
        marca(el("circle", { cx: esq + banda * (i + 0.5), cy: y(v), r: s.classe === "hoje" ? 4 : 3, class: s.classe }, svg), s, i, v);
      });
    });
    const leg = document.createElement("div");
    leg.className = "legenda";
    for (const s of series) {
      const item = document.createElement("span");
      const cor = { hoje: "var(--forte)", comparacao: "var(--claro)", p90: "var(--p90)", "p90-comparacao": "var(--p90-claro)" }[s.classe];
      item.innerHTML = `<i style="background:${cor}"></i>`;
      item.append(s.nome);
      leg.appendChild(item);
    }
    alvo.appendChild(leg);
  }

  // ----- tables -----
  function tabela(id, nome, colunas, linhas, classe, vazio = "Nada no período.") {
    tabelas[nome] = { colunas, linhas };
    const alvo = $(id);
    alvo.textContent = "";
    if (!linhas.length) {
      const p = document.createElement("p");
      p.className = "vazio";
      p.textContent = vazio;
      alvo.appendChild(p);
      return;
    }
    const t = document.createElement("table"), cab = t.createTHead().insertRow();
    for (const c of colunas) {
      const th = document.createElement("th");
      th.textContent = c.titulo;
      if (c.numero) th.className = "n";
      cab.appendChild(th);
    }
    const corpo = t.createTBody();
    linhas.forEach((l) => {
      const tr = corpo.insertRow();
      if (classe) tr.className = classe(l) || "";
      for (const c of colunas) {
        const td = tr.insertCell();
        td.textContent = c.mostra ? c.mostra(l[c.campo], l) : (l[c.campo] ?? "–");
        if (c.numero) td.className = "n";
      }
    });
    alvo.appendChild(t);
  }
  // A table as CSV (RFC 4180: commas, quotes doubled, numbers with a point).
  function csv(nome) {
    const t = tabelas[nome];
    if (!t) return "";
    const campo = (v) => {
      const s = v === null || v === undefined ? "" : String(v);
      return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
    };
    const linhas = [t.colunas.map((c) => campo(c.titulo)).join(",")];
    for (const l of t.linhas) linhas.push(t.colunas.map((c) => campo(l[c.campo])).join(","));
    return linhas.join("\r\n") + "\r\n";
  }
  window.painelCsv = csv;
  document.addEventListener("click", (ev) => {
    const b = ev.target.closest && ev.target.closest("button.csv");
    if (!b) return;
    const nome = b.dataset.tabela, texto = csv(nome);
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob(["\ufeff" + texto], { type: "text/csv;charset=utf-8" }));
    a.download = `painel-${nome}-${dados ? dados.periodo.de + "_" + dados.periodo.ate : "dados"}.csv`;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
  });

  function numeros(id, lista) {
    const alvo = $(id);
    alvo.textContent = "";
    for (const [valor, rotulo, ruim] of lista) {
      const d = document.createElement("div");
      d.className = "numero" + (ruim ? " ruim" : "");
      const b = document.createElement("b");
      b.textContent = valor;
      const s = document.createElement("span");
      s.textContent = rotulo;
      d.append(b, s);
      alvo.appendChild(d);
    }
  }

  // ----- sections -----
  const horas = Array.from({ length: 24 }, (_, h) => String(h).padStart(2, "0") + "h");
  const periodo = (p) => p.de === p.ate ? p.de.split("-").reverse().join("/") : p.de.split("-").reverse().join("/") + " a " + p.ate.split("-").reverse().join("/");

  function desenhaPedidos(d) {
    const p = d.pedidos;
    numeros("num-pedidos", [
      [num(p.pedidos), "pedidos"], [num(p.itens), "itens"],
      [num(p.repetidos.total), "reenviados reconhecidos"], [num(p.lotes_com_falha.total), "lotes com falha", p.lotes_com_falha.total > 0]]);
    $("leg-pedidos").textContent = `(${periodo(d.periodo)} e os mesmos dias uma semana antes, ${periodo(p.comparacao)})`;
    grafico($("grafico-pedidos"), {
      rotulos: horas, unidadeY: "pedidos", unidadeX: "hora do dia",
      series: [
        { nome: "Período", valores: p.por_hora.map((h) => h.pedidos), classe: "hoje", tipo: "barra" },
        { nome: "Uma semana antes", valores: p.por_hora.map((h) => h.comparacao_pedidos), classe: "comparacao", tipo: "barra" }]
    });
    const semHora = p.pedidos - p.com_hora;
    let nota = p.registro ? "" : "A tabela dos pedidos recebidos ainda não existe: sem horas. ";
    if (semHora > 0) nota += `${num(semHora)} pedido(s) do período sem hora de chegada (gravados por outro programa ou fora do registro). `;
    if (p.registro_dias > 0 && p.registro_dias < 8) nota += `O registro guarda ${p.registro_dias} dias ([PEDIDOS] DiasRepeticao): a semana anterior pode estar incompleta.`;
    $("nota-pedidos").textContent = nota;
    tabela("tab-lotes", "lotes", [{ titulo: "Quando", campo: "quando", mostra: hora }, { titulo: "Motivo", campo: "motivo" }], p.lotes_com_falha.ultimos);
    tabela("tab-repetidos", "repetidos", [{ titulo: "Quando", campo: "quando", mostra: hora }, { titulo: "Aviso", campo: "texto" }], p.repetidos.ultimos);
    tabela("tab-ultimos", "ultimos", [
      { titulo: "Código", campo: "codigo", numero: true }, { titulo: "Recebido", campo: "recebido_em", mostra: hora },
      { titulo: "Vendedor", campo: "vendedor", numero: true }, { titulo: "Itens", campo: "itens", numero: true },
      { titulo: "Valor", campo: "valor", numero: true, mostra: (v) => num(v, 2) }], p.ultimos);
  }

  const estados = { pronta: "pronta", pouco_papel: "pouco papel", sem_papel: "sem papel", tampa_aberta: "tampa aberta", sem_resposta: "sem resposta", falha: "falha" };
  function desenhaImpressao(d) {
    const i = d.impressao;
    $("nota-impressao").textContent = `Contagens deste servidor (${d.servidor}) desde ${hora(i.impressoras.desde)}: cada servidor atrás de um balanceador mostra a sua parte.`;
    tabela("tab-impressoras", "impressoras", [
      { titulo: "Impressora", campo: "nome" }, { titulo: "Impressos", campo: "impressos", numero: true },
      { titulo: "Falhas", campo: "falhas", numero: true }, { titulo: "Na reserva", campo: "reserva", numero: true },
      { titulo: "Situação", campo: "estado", mostra: (v, l) => (estados[v] || v) + (l.status && l.status !== "pronta" && l.status !== estados[v] ? ": " + l.status : "") },
      { titulo: "Desde", campo: "status_em", mostra: hora }],
    i.impressoras.lista, (l) => l.problema ? "problema" : l.estado === "pouco_papel" ? "aviso" : "",
    "Nenhum ticket passou por este servidor desde que começou.");
    tabela("tab-pendentes", "pendentes", [{ titulo: "Mesa", campo: "mesa", numero: true }, { titulo: "Itens", campo: "itens", numero: true }],
      i.pendentes.mesas, null, "Nenhum item por imprimir.");
  }

  function desenhaEstacoes(d) {
    const e = d.estacoes;
    tabela("tab-telas", "telas", [
      { titulo: "Tela", campo: "tela" }, { titulo: "Cartões abertos", campo: "cartoes_abertos", numero: true },
      { titulo: "Mais antigo", campo: "mais_antigo_seg", numero: true, mostra: duracao },
      { titulo: "Prontos", campo: "prontos", numero: true }, { titulo: "Mediana", campo: "mediana_seg", numero: true, mostra: duracao },
      { titulo: "90%", campo: "p90_seg", numero: true, mostra: duracao }, { titulo: "Atrasados", campo: "cartoes_atrasados", numero: true }],
    e.telas, (l) => l.cartoes_atrasados > 0 ? "aviso" : "");
    const alvo = $("graficos-telas");
    alvo.textContent = "";
    e.telas.forEach((t, k) => {
      const h3 = document.createElement("h3");
      h3.textContent = `${t.tela}: do envio ao pronto, por hora `;
      const small = document.createElement("small");
      small.textContent = `(mediana e 90%; ${periodo(d.periodo)} forte, os 7 dias antes claro)`;
      h3.appendChild(small);
      const g = document.createElement("div");
      g.className = "grafico";
      g.id = "grafico-tela-" + k;
      g.dataset.tela = t.tela;
      alvo.append(h3, g);
      grafico(g, {
        rotulos: horas, unidadeY: "min", unidadeX: "hora do envio", casas: 1,
        series: [
          { nome: "Mediana", valores: t.por_hora.map((h) => minutos(h.mediana_seg)), classe: "hoje", tipo: "linha" },
          { nome: "90%", valores: t.por_hora.map((h) => minutos(h.p90_seg)), classe: "p90", tipo: "linha" },
          { nome: "Mediana, 7 dias antes", valores: t.por_hora.map((h) => minutos(h.comparacao_mediana_seg)), classe: "comparacao", tipo: "linha" },
          { nome: "90%, 7 dias antes", valores: t.por_hora.map((h) => minutos(h.comparacao_p90_seg)), classe: "p90-comparacao", tipo: "linha" }]
      });
    });
    tabela("tab-lentos", "lentos", [
      { titulo: "Produto", campo: "produto" }, { titulo: "Tela", campo: "tela" }, { titulo: "Itens", campo: "itens", numero: true },
      { titulo: "Mediana", campo: "mediana_seg", numero: true, mostra: duracao }, { titulo: "Máximo", campo: "maximo_seg", numero: true, mostra: duracao }], e.mais_lentos);
    $("leg-atraso").textContent = `(mais de ${e.alerta_minutos} min; ${num(e.atrasados.total)} no período)`;
    tabela("tab-atrasados", "atrasados", [
      { titulo: "Tela", campo: "tela" }, { titulo: "Mesa", campo: "mesa", numero: true }, { titulo: "Enviado", campo: "enviado", mostra: hora },
      { titulo: "Espera", campo: "minutos", numero: true, mostra: (v) => duracao(v * 60) }, { titulo: "Aberto", campo: "aberto", mostra: (v) => v ? "sim" : "não" }], e.atrasados.ultimos);
  }

  function desenhaServidor(d) {
    const s = d.servidor_local;
    $("nota-servidor").textContent = `Números deste servidor (${s.servidor}), da memória deste processo; os do banco são os mesmos em todos.`;
    const ativo = s.ativo_seg >= 86400 ? Math.floor(s.ativo_seg / 86400) + " d " + Math.floor((s.ativo_seg % 86400) / 3600) + " h"
      : Math.floor(s.ativo_seg / 3600) + " h " + Math.floor((s.ativo_seg % 3600) / 60) + " min";
    const estado = (r) => r.ok === true ? "ok" : r.ok === false ? "falha" : "–";
    numeros("num-servidor", [
      [estado(s.banco), "banco de dados", s.banco.ok === false], [estado(s.cups), "impressão (CUPS)", s.cups.ok === false],
      [num(s.conexoes.em_uso), "conexões em uso"], [num(s.conexoes.guardadas), "conexões guardadas"],
      [s.versao, "versão"], [ativo, "no ar desde " + hora(s.iniciado_em)]]);
    const rpm = s.requisicoes_por_minuto;
    grafico($("grafico-requisicoes"), {
      rotulos: rpm.map((m) => m.minuto), unidadeY: "requisições/min", unidadeX: "minuto",
      series: [{ nome: "Requisições", valores: rpm.map((m) => m.requisicoes), classe: "hoje", tipo: "barra" }]
    });
    const t = s.tempo_resposta;
    tabela("tab-respostas", "respostas", [
      { titulo: `Últimos ${t.janela_min} min`, campo: "nome" }, { titulo: "Respostas", campo: "respostas", numero: true },
      { titulo: "p50 (ms)", campo: "p50_ms", numero: true, mostra: (v) => num(v, 1) }, { titulo: "p95 (ms)", campo: "p95_ms", numero: true, mostra: (v) => num(v, 1) }],
    [{ nome: "Pooler", ...t.pooler }, { nome: "Pedidos", ...t.pedidos }]);
  }

  // ----- fetching -----
  let pedindo = false, deNovo = false, escolhido = false;  // escolhido: days the user chose (else today, as it moves)
  async function atualiza() {
    if (pedindo) { deNovo = true; return; }
    pedindo = true;
    try {
      const q = new URLSearchParams();
      if (escolhido && $("de").value) q.set("de", $("de").value);
      if (escolhido && $("ate").value) q.set("ate", $("ate").value);
      const r = await fetch("dados/?" + q.toString(), { cache: "no-store" });
      const corpo = await r.json();
      if (!r.ok) throw new Error(corpo.erro || ("HTTP " + r.status));
      dados = corpo;
      desenhaTudo();
      if (!escolhido) {
        $("de").value = dados.periodo.de;
        $("ate").value = dados.periodo.ate;
      }
      $("atualizado").textContent = "atualizado às " + dados.agora.slice(11, 19) + " (" + periodo(dados.periodo) + ")";
      $("atualizado").classList.remove("falha");
      window.painelDesenhos = (window.painelDesenhos || 0) + 1;
      if (!window.painelPrimeiroDesenho) window.painelPrimeiroDesenho = performance.now();
    } catch (e) {
      $("atualizado").textContent = "falha ao ler os dados: " + e.message;
      $("atualizado").classList.add("falha");
    } finally {
      pedindo = false;
      if (deNovo) { deNovo = false; setTimeout(atualiza, 200); }
    }
  }
  window.painelDados = () => dados;

  function desenhaTudo() {
    desenhaPedidos(dados);
    desenhaImpressao(dados);
    desenhaEstacoes(dados);
    desenhaServidor(dados);
  }
  // A turned phone or a resized window: the charts drawn again for the new width.
  let largura = window.innerWidth, espera = null;
  window.addEventListener("resize", () => {
    if (!dados || window.innerWidth === largura) return;
    largura = window.innerWidth;
    clearTimeout(espera);
    espera = setTimeout(desenhaTudo, 150);
  });

  $("periodo").addEventListener("submit", (ev) => { ev.preventDefault(); escolhido = true; atualiza(); });
  $("hoje").addEventListener("click", () => { escolhido = false; atualiza(); });

  // Days given in the page's address (painel/?de=...&ate=...) are the first choice.
  const pedidos = new URLSearchParams(location.search);
  if (pedidos.get("de")) {
    $("de").value = pedidos.get("de");
    $("ate").value = pedidos.get("ate") || pedidos.get("de");
    escolhido = true;
  }

  const fonte = new EventSource("eventos/");
  fonte.addEventListener("open", () => $("ao-vivo").classList.add("ligado"));
  fonte.addEventListener("error", () => $("ao-vivo").classList.remove("ligado"));
  fonte.addEventListener("mudou", () => atualiza());
  atualiza();
})();
