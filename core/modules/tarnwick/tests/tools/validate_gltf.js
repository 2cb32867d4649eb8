// Usage: node validate_gltf.js VALIDATOR_FOLDER MODEL.gltf
// Prints one line: the validator's error and warning counts, the morph targets of each primitive and the joints of
// each skin. Files the model names are read beside it.
'use strict';
const fs = require('fs');
const path = require('path');

const [validatorFolder, modelPath] = process.argv.slice(2);
const validator = require(path.join(validatorFolder, 'index.js'));
const folder = path.dirname(modelPath);

validator
    .validateBytes(new Uint8Array(fs.readFileSync(modelPath)), {
        uri: path.basename(modelPath),
        maxIssues: 100,
        externalResourceFunction: (uri) =>
            new Promise((resolve, reject) => {
                fs.readFile(path.join(folder, decodeURIComponent(uri)), (error, data) =>
                    error ? reject(error.toString()) : resolve(new Uint8Array(data)));
            }),
    })
    .then((report) => {
        const model = JSON.parse(fs.readFileSync(modelPath, 'utf8'));
        const targets = (model.meshes || []).flatMap((mesh) => mesh.primitives.map((p) => (p.targets || []).length));
        const joints = (model.skins || []).map((skin) => skin.joints.length);
        const messages = report.issues.messages.filter((m) => m.severity <= 1).map((m) => m.code + ' ' + m.pointer);
        console.log(JSON.stringify({
            errors: report.issues.numErrors,
            warnings: report.issues.numWarnings,
            targets,
            joints,
            messages,
        }));
    })
    .catch((error) => {
        console.log(JSON.stringify({errors: -1, messages: [String(error)]}));
        process.exitCode = 1;
    });
