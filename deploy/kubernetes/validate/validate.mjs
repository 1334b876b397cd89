// Checks Kubernetes objects against the Kubernetes object schemas of the
// package kubernetes-models, offline (no API server).
//
//   node validate.mjs FILE.json...
//
// Each FILE holds a JSON array of objects (the documents of one manifest).
// Prints one line per object; exits 1 when any object is not valid.
import { readFileSync } from "node:fs";

let bad = 0;
for (const file of process.argv.slice(2)) {
    const objects = JSON.parse(readFileSync(file, "utf8"));
    for (const object of objects) {
        const { apiVersion, kind } = object ?? {};
        const name = `${file}: ${kind}/${object?.metadata?.name}`;
        let model;
        try {
            model = (await import(`kubernetes-models/${apiVersion}/${kind}`))[kind];
        } catch {
            console.log(`${name}: no schema for apiVersion ${apiVersion}, kind ${kind}`);
            bad++;
            continue;
        }
        try {
            new model(object).validate();
            console.log(`${name}: valid ${apiVersion} ${kind}`);
        } catch (error) {
            console.log(`${name}: not a valid ${apiVersion} ${kind}: ${error.message}`);
            bad++;
        }
    }
}
process.exit(bad ? 1 : 0);
