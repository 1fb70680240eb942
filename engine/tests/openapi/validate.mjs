// Runs both off-the-shelf validators over one OpenAPI document file and
// prints each validator's own messages; exits 1 when either refuses it.
import { readFile } from "node:fs/promises";
import { Validator } from "@seriousme/openapi-schema-validator";
import { compileErrors, validate } from "@readme/openapi-parser";

const file = process.argv[2];
if (!file) {
  console.error("usage: node validate.mjs DOCUMENT.json");
  process.exit(2);
}
const text = await readFile(file, "utf8");
let failed = false;

const schemaValidator = new Validator();
const schemaResult = await schemaValidator.validate(JSON.parse(text));
if (!schemaResult.valid) {
  failed = true;
  console.error("@seriousme/openapi-schema-validator refused the document:");
  console.error(JSON.stringify(schemaResult.errors, null, 2));
}

// The parser dereferences in place: give it a copy of its own.
const parserResult = await validate(JSON.parse(text));
if (!parserResult.valid) {
  failed = true;
  console.error("@readme/openapi-parser refused the document:");
  console.error(compileErrors(parserResult));
}
for (const warning of parserResult.warnings) {
  console.error(`@readme/openapi-parser warning: ${warning.message}`);
}

if (!failed) console.log(`both validators accept the document (OpenAPI ${schemaValidator.version})`);
process.exit(failed ? 1 : 0);
