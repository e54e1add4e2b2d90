import { render } from "preact";
import { readStartup } from "../contract/contract";
import { App } from "./app";

export async function startPage(doc: Document): Promise<void> {
  const root = doc.getElementById("root");
  if (!root) throw new Error("index.html is missing the #root element");
  const startup = await readStartup();
  render(<App startup={startup} />, root);
}
