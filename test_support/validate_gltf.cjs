// Usage: node validate_gltf.cjs VALIDATOR_FOLDER FILE. Prints each error and fails when there is one.
const fs = require('fs');
const path = require('path');
const [validatorFolder, file] = process.argv.slice(2);

const readBeside = async (uri) => new Uint8Array(fs.readFileSync(path.resolve(path.dirname(file), decodeURIComponent(uri))));

require(validatorFolder)
    .validateBytes(new Uint8Array(fs.readFileSync(file)), {externalResourceFunction: readBeside, maxIssues: 0})
    .then(({issues}) => {
        for (const error of issues.messages.filter((message) => message.severity === 0).slice(0, 20))
            console.log(error.code, error.pointer, error.message);
        process.exitCode = issues.numErrors ? 1 : 0;
    });
