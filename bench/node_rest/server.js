// The stack that public Firebird REST servers use: Express with node-firebird and its
// pool, answering a query's rows as JSON. Baseline of bench/pooler_sql.sh.
// Usage: node server.js PORT FB_HOST FB_PORT DATABASE USER PASSWORD POOLSIZE
'use strict';
const express = require('express');
const Firebird = require('node-firebird');

const [port, host, fbPort, database, user, password, poolSize] = process.argv.slice(2);
const pool = Firebird.pool(Number(poolSize || 8), {
  host, port: Number(fbPort), database, user, password, lowercase_keys: false, encoding: 'UTF8',
  wireCrypt: Firebird.WIRE_CRYPT_DISABLE,
});

const app = express();
app.get('/rows', (req, res) => {
  const n = Math.max(1, Math.min(100000, Number(req.query.n) || 1));
  pool.get((err, db) => {
    if (err) return res.status(500).send(String(err.message || err));
    db.query('SELECT FIRST ? CODIGO, NOME, UNIDADE, PRECO, GRUPO, ATUALIZADO FROM PRODUTOS ORDER BY CODIGO', [n],
      (qerr, rows) => {
        db.detach();
        if (qerr) return res.status(500).send(String(qerr.message || qerr));
        res.set('Connection', 'close');
        res.json(rows);
      });
  });
});
app.listen(Number(port), '127.0.0.1', () => console.log('node-rest listening on ' + port));
