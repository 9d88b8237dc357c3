// Checks an OpenAPI document with an independent validator and prints one JSON line: the verdict,
// the validator's errors, the paths with their methods, and every schema found in the operations,
// so that the caller can compile each with the server's own JSON Schema validator; and the
// document itself as JSON, for the caller to check answers against.
//
//   node validate.mjs <openapi.yaml>
import { readFileSync } from 'node:fs';
import { Validator } from '@seriousme/openapi-schema-validator';
import { parse } from 'yaml';

const text = readFileSync(process.argv[2], 'utf8');
const validator = new Validator();
const verdict = await validator.validate(text);
const doc = parse(text);
const paths = {};
const schemas = [];
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  paths[path] = Object.keys(item);
  for (const [method, op] of Object.entries(item)) {
    for (const [type, media] of Object.entries(op.requestBody?.content ?? {})) {
      schemas.push({ where: `${method} ${path} request body ${type}`, schema: media.schema });
    }
    for (const [status, response] of Object.entries(op.responses ?? {})) {
      for (const [type, media] of Object.entries(response.content ?? {})) {
        schemas.push({ where: `${method} ${path} ${status} ${type}`, schema: media.schema });
      }
    }
  }
}
console.log(JSON.stringify({ valid: verdict.valid, version: validator.version, errors: verdict.errors ?? [], paths, schemas,
                             document: doc }));
