'use strict';

module.exports = require('./build/drag.node');
