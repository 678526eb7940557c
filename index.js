'use strict';
const fs = require('node:fs');
const path = require('node:path');

const file = path.join(__dirname, 'build', 'drag.node');

try {
  module.exports = require(file);
} catch (err) {
  // Only a file that was never built gets its own message; any other failure
  // to load (wrong architecture, a missing library) is the loader's to tell.
  if (err.code !== 'MODULE_NOT_FOUND' || fs.existsSync(file)) throw err;
  throw new Error(
    `drag.node has not been built: there is no ${file}. ` +
    'Its install script builds it with CMake and a C++ compiler; if npm skipped that script, ' +
    'allow it with `npm install-scripts approve drag`, then build it with `npm rebuild drag`.',
    { cause: err });
}
