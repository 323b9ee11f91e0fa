'use strict';
// Checks of option bags and their fields, each error naming its argument.
const { StoreError } = require('./errors');

const invalid = (message) => new StoreError('InvalidArgument', message);

// `options` as an object ({} when undefined).
function optionBag(options, what) {
  if (options === undefined || options === null) return EMPTY;
  if (typeof options !== 'object') throw invalid(`${what} must be an object`);
  return options;
}
const EMPTY = Object.freeze({});

// A duration in milliseconds: a finite number >= 0, rounded to whole ms.
function milliseconds(value, what) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
    throw invalid(`${what} must be a finite number of milliseconds >= 0`);
  }
  return Math.round(value);
}

function integerIn(value, min, max, what) {
  if (!Number.isInteger(value) || value < min || value > max) {
    throw invalid(`${what} must be an integer from ${min} to ${max}`);
  }
  return value;
}

function boolean(value, what) {
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw invalid(`${what} must be a boolean`);
  return value;
}

module.exports = { invalid, optionBag, milliseconds, integerIn, boolean };
