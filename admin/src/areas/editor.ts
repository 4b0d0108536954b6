// The item editor with the preview and the visual-editor frame bridge.
export { Editor } from '../screens/editor/Editor';
