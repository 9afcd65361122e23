"use strict";
// The configured screens, from the page's data block: {"telas":["Chapa",...]}.
(() => {
  const dados = document.getElementById("dados");
  const telas = dados ? JSON.parse(dados.textContent).telas || [] : [];
  const lista = document.getElementById("telas");
  if (telas.length === 0) {
    const p = document.createElement("p");
    p.textContent = "Nenhuma tela configurada em [TELAS].";
    lista.appendChild(p);
  }
  for (const nome of telas) {
    const a = document.createElement("a");
    a.href = encodeURIComponent(nome) + "/";
    a.textContent = nome;
    lista.appendChild(a);
  }
})();
