'use strict';
// One Error subclass per status of the engine. Each carries the status
// number, its name and the engine's messages, root cause first.

const STATUS_NAMES = [
  'SUCCESS',
  'OUT_OF_MEMORY',
  'IO_ERROR',
  'INVALID_ARGUMENT',
  'STOP_ITERATION',
  'KEY_ERROR',
  'INVALID_STATE',
  'RUNTIME_ERROR',
];

class QuillError extends Error {
  constructor(status, message, messageStack = []) {
    const details = messageStack.length ? `\n${messageStack.map((m, i) => `  [${i}] ${m}`).join('\n')}` : '';
    super(`${message}${details}`);
    this.name = new.target.name;
    this.status = status;
    this.statusName = STATUS_NAMES[status] ?? `STATUS_${status}`;
    this.messageStack = messageStack;
  }
}

class QuillOutOfMemoryError extends QuillError {}
class QuillIOError extends QuillError {}
class QuillInvalidArgumentError extends QuillError {}
class QuillStopIterationError extends QuillError {}
class QuillKeyError extends QuillError {}
class QuillInvalidStateError extends QuillError {}
class QuillRuntimeError extends QuillError {}

const CLASSES = [
  undefined,
  QuillOutOfMemoryError,
  QuillIOError,
  QuillInvalidArgumentError,
  QuillStopIterationError,
  QuillKeyError,
  QuillInvalidStateError,
  QuillRuntimeError,
];

function errorForStatus(status, message, messageStack = []) {
  const Class = CLASSES[status] ?? QuillError;
  return new Class(status, message, messageStack);
}

// The add-on throws plain errors whose code is a status name when it cannot
// convert an argument; they become the matching subclass.
function fromAddonError(error) {
  const status = STATUS_NAMES.indexOf(error?.code);
  if (status <= 0) return error;
  const converted = errorForStatus(status, error.message, [error.message]);
  converted.cause = error;
  return converted;
}

module.exports = {
  STATUS_NAMES,
  QuillError,
  QuillOutOfMemoryError,
  QuillIOError,
  QuillInvalidArgumentError,
  QuillStopIterationError,
  QuillKeyError,
  QuillInvalidStateError,
  QuillRuntimeError,
  errorForStatus,
  fromAddonError,
};
