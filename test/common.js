'use strict';
// Where the tests find what the build made. DRAG_BUILD_DIR lets a second
// build tree be tested without touching the first.
const path = require('node:path');

const root = path.join(__dirname, '..');
const buildDir = path.resolve(root, process.env.DRAG_BUILD_DIR || 'build');

module.exports = {
  root,
  buildDir,
  modulePath: path.join(buildDir, 'drag.node'),
};
