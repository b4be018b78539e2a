// A client call that never answers must fail its own test, not leave the runner waiting: each call
// gets a time limit, and once the file's tests are done a connection still open does not keep
// the process alive.
'use strict';
const { after } = require('node:test');

function bounded(promise, what, seconds = 30) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${seconds} s`)), seconds * 1000);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

after(() => setTimeout(() => process.exit(), 2000).unref());

module.exports = { bounded };
