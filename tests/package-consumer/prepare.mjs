// Makes the consumer app as a web developer would: packs web/ with npm, copies this app into a folder of
// its own, installs its pinned tools (package-lock.json) and the client from the tarball alone, checks
// its TypeScript against the package's types (and that a misuse fails), and builds it for production with
// Vite and with webpack.
//
//   node tests/package-consumer/prepare.mjs OUT_DIR
//
// OUT_DIR gets the tarball, app/ (with app/dist-vite and app/dist-webpack) and result.json, which the
// browser tests read. Exits non-zero when a step fails (the misuse compiling counts as one).

import { execFile } from "node:child_process";
import { cp, mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify (execFile);
const here = path.dirname (fileURLToPath (import.meta.url));
const repoRoot = path.resolve (here, "../..");

// Runs a command and returns { status, output } whatever its exit status.
async function command (file, args, cwd)
{
    try
    {
        const { stdout, stderr } = await run (file, args, { cwd, maxBuffer: 64 * 1024 * 1024 });
        return { status: 0, output: stdout + stderr };
    }
    catch (e)
    {
        return { status: typeof e.code === "number" ? e.code : 1, output: `${e.stdout ?? ""}${e.stderr ?? ""}${e.message}` };
    }
}

async function must (what, file, args, cwd)
{
    const result = await command (file, args, cwd);

    if (result.status !== 0)
        throw new Error (`${what} failed (${result.status}):\n${result.output}`);

    return result;
}

// Every file under dir, as paths relative to it.
async function listFiles (dir)
{
    const entries = await readdir (dir, { recursive: true, withFileTypes: true });
    return entries.filter ((e) => e.isFile())
                  .map ((e) => path.relative (dir, path.join (e.parentPath ?? e.path, e.name)))
                  .sort();
}

// What a build emitted: its folder and every file in it.
async function describeBuild (dir)
{
    return { dir, files: await listFiles (dir) };
}

export async function prepareConsumer (out)
{
    await rm (out, { recursive: true, force: true });
    await mkdir (out, { recursive: true });

    const packed = JSON.parse ((await must ("npm pack", "npm", ["pack", "--json", "--pack-destination", out], path.join (repoRoot, "web"))).output
                                   .replace (/^[^[]*/s, ""));
    const tarball = path.join (out, packed[0].filename);

    const app = path.join (out, "app");
    await mkdir (app);

    for (const entry of ["package.json", "package-lock.json", "index.html", "tsconfig.json", "src", "types", "webpack.config.mjs"])
        await cp (path.join (here, entry), path.join (app, entry), { recursive: true });

    await must ("npm ci", "npm", ["ci", "--no-audit", "--no-fund", "--loglevel=error"], app);
    await must ("npm install of the tarball", "npm", ["install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error", tarball], app);

    const tsc = path.join (app, "node_modules/.bin/tsc");
    const types = {
        consumer: await command (tsc, ["-p", "tsconfig.json"], app),
        misuse: await command (tsc, ["--strict", "--noEmit", "--target", "ES2022", "--module", "ESNext",
                                     "--moduleResolution", "Bundler", "--lib", "ES2022,DOM", "types/misuse.ts"], app),
    };

    await must ("vite build", path.join (app, "node_modules/.bin/vite"), ["build", "--outDir", "dist-vite", "--logLevel", "warn"], app);
    await must ("webpack build", "node", ["webpack.config.mjs"], app);

    const installed = JSON.parse (await readFile (path.join (app, "node_modules/quillory-voreziv-bridge/package.json"), "utf8"));
    const result = {
        tarball,
        package: installed,
        packedFiles: packed[0].files.map ((f) => f.path).sort(),
        types,
        builds: {
            vite: await describeBuild (path.join (app, "dist-vite")),
            webpack: await describeBuild (path.join (app, "dist-webpack")),
        },
    };

    await writeFile (path.join (out, "result.json"), JSON.stringify (result, null, 2));
    return result;
}

if (process.argv[1] === fileURLToPath (import.meta.url))
{
    const out = process.argv[2];

    if (! out)
    {
        console.error ("usage: node prepare.mjs OUT_DIR");
        process.exit (2);
    }

    const started = Date.now();
    const result = await prepareConsumer (path.resolve (out));
    console.log (`consumer app: packed ${path.basename (result.tarball)}, built with Vite (${result.builds.vite.files.length} files) `
               + `and webpack (${result.builds.webpack.files.length} files) in ${Math.round ((Date.now() - started) / 1000)} s`);
}
