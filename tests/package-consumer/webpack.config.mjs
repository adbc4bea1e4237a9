// The app's production build with webpack 5, through its Node API (no CLI): the client's worker and
// worklet are found by webpack itself, from the `new URL (..., import.meta.url)` in the package.
//
//   node webpack.config.mjs      writes dist-webpack/ (main.js, the worker and worklet, index.html)

import { writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import webpack from "webpack";

const here = path.dirname (fileURLToPath (import.meta.url));
const out = path.join (here, "dist-webpack");

const compiler = webpack ({
    mode: "production",
    context: here,
    entry: "./src/main.js",
    output: { path: out, filename: "main.js", clean: true },
    devtool: false,
});

const stats = await new Promise ((resolve, reject) =>
    compiler.run ((err, s) => compiler.close (() => (err ? reject (err) : resolve (s)))));

if (stats.hasErrors())
{
    console.error (stats.toString ("errors-only"));
    process.exit (1);
}

await writeFile (path.join (out, "index.html"),
    '<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>Bridge client, bundled</title>\n</head>\n'
  + '<body>\n<p id="state">idle</p>\n<script src="main.js"></script>\n</body>\n</html>\n');
